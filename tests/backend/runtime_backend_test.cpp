/*
 * Starts real Python and Node.js run times and checks how they are launched, how their failures
 * are reported and that their processes end. A test writes a small app into the fixture's project,
 * starts a backend on it and sends requests through a loopback server in front. Apps that fail are
 * judged by the error text, which carries their own output, and by the number of attempts. The
 * tests about ending a process tree learn its process ids from files the app writes, so they must
 * read these before they end anything.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_entrance.hpp"

// Handed to posix_spawn below, so the owner helper starts with this process's environment.
extern char** environ;

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::request;

class RuntimeBackend : public ::testing::Test, protected test::BackendFixture {};

// Polls every 20 ms, about 250 times at the default limit, and looks once more after the deadline.
// The condition runs many times, so it must be harmless to repeat.
bool eventually(auto condition, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// As a server would take it: connections that ended may still linger in TIME_WAIT.
bool portFree(int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is tried too: with SO_REUSEADDR, two sockets may be bound to one port as long as
  // neither listens. The descriptor closes on return, which gives the port back.
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(socket.get(), 1) == 0;
}

// The file may not exist yet or still be empty, so it is opened afresh on each try. Returns 0 if
// no number appears within the default limit.
int readPid(const fs::path& file) {
  int pid = 0;
  eventually([&] { return bool(std::ifstream(file) >> pid); });
  return pid;
}

TEST_F(RuntimeBackend, PythonServesFlaskAndReportsItsFailures) {
  project.write("app.py",
                "from flask import Flask, request\napp = Flask(__name__)\n"
                "@app.route('/')\ndef home():\n    return 'flask host=' + request.host\n"
                "@app.route('/scheme')\ndef scheme():\n    return request.scheme\n");
  auto handler = startBackend(project.path(), {.mode = "python"});
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  // Sent raw to choose the Host header: the app must see the name the client used, not the
  // loopback address it listens on.
  auto home = test::exchangeRaw(server.port(), "GET / HTTP/1.1\r\nHost: phone.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(home.body, "flask host=phone.example");
  // The app sets no such header, so it is added on the way to the client.
  EXPECT_EQ(home.header("cache-control"), "no-store");
  // The app's own links keep https for a client that came over TLS, and only for it.
  test::TlsEntrance tls(server.server());
  EXPECT_EQ(tls.get("/scheme"), "https");
  // A client on a plain connection only claims to have come over TLS; its header must not change
  // the scheme the app sees.
  auto claimed = test::exchangeRaw(
      server.port(), "GET /scheme HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: https\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(claimed.body, "http");

  // A second fixture has a project and an attempt count of its own, so the successful start above
  // does not add to the 3.
  test::BackendFixture broken;
  broken.project.write("app.py", "import no_such_module_here\n");
  auto failed = startBackend(broken.project.path(), {.mode = "python"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("error.runtimeStart: ")) << failed.error().text();
  EXPECT_NE(failed.error().text().find("ModuleNotFoundError"), std::string::npos);
  EXPECT_EQ(broken.attempts(), 3);
}

TEST_F(RuntimeBackend, TheRunTimesVariablesReplaceInheritedOnes) {
  // A PORT or HOST left in the user's shell must not reach the app beside ours.
  test::ScopedEnv port("PORT", "1");
  test::ScopedEnv host("HOST", "0.0.0.0");
  // Reads the raw environment block, where a name given twice shows twice. os.environ would merge
  // the two and hide an inherited PORT=1.
  project.write("app.py", R"(
def app(environ, start_response):
    start_response('200 OK', [('Content-Type', 'text/plain')])
    entries = open('/proc/self/environ', 'rb').read().decode().split('\0')
    return [' '.join(e for e in entries if e.split('=')[0] in ('PORT', 'HOST')).encode()])");
  auto handler = startBackend(project.path(), {.mode = "python"});
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  EXPECT_EQ(request(server.port(), "GET", "/").body, "PORT=" + std::to_string((*handler)->port()) + " HOST=127.0.0.1");
}

TEST_F(RuntimeBackend, PythonAppListeningElsewhereTimesOutAfterThreeAttempts) {
  // Never answers on the port it was given: it listens on a port of its own choosing.
  project.write("app.py",
                "import socket, time\ns = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                "print('listening elsewhere', flush=True)\ntime.sleep(60)\napp = None\n");
  auto failed = startBackend(project.path(), {.mode = "python"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("error.runtimeTimeout: ")) << failed.error().text();
  EXPECT_NE(failed.error().text().find("listening elsewhere"), std::string::npos);
  EXPECT_EQ(attempts(), 3);
}

TEST_F(RuntimeBackend, NodeEntryChoiceAndQuickExits) {
  auto runtimes = fs::path(TAMSO_TEST_RUNTIMES);
  // Port 1 is only passed along here; building a command launches nothing. The project is still
  // empty, so there is no entry file to choose.
  EXPECT_EQ(backendCommand(project.path(), runtimes, data.path(), 1, {.mode = "node"}).error(), "error.nodeEntry");
  project.write("app.js", "");
  EXPECT_EQ(backendCommand(project.path(), runtimes, data.path(), 1, {.mode = "node"})->arguments.at(0),
            (project.path() / "app.js").string());
  project.write("server.js", "console.log('starting'); process.exit(3);\n");
  // app.js is still there, so this shows that server.js goes first.
  EXPECT_EQ(backendCommand(project.path(), runtimes, data.path(), 1, {.mode = "node"})->arguments.at(0),
            (project.path() / "server.js").string());
  EXPECT_EQ(backendCommand(project.path(), runtimes, data.path(), 1, {.mode = "ruby"}).error(), "error.runtimeMode");

  auto begin = std::chrono::steady_clock::now();
  auto failed = startBackend(project.path(), {.mode = "node"});
  ASSERT_FALSE(failed);
  // The script exits at once, so three attempts stay under 10 s only if an exit is noticed without
  // waiting for the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // "starting" appears once although three attempts printed it: the error holds the output of a
  // single attempt.
  EXPECT_EQ(failed.error().text(), "error.runtimeStart: starting\n");
  EXPECT_EQ(attempts(), 3);
}

// The run time writes its process ids into the project, also when it runs under another account.
void openForWriting(const fs::path& folder) { fs::permissions(folder, fs::perms::all); }

// Both pid files are written before the server listens, so they exist once a request has been
// answered. Their names are relative, so the run time has to start in the project folder.
// "/stream" sends 40 pieces of 4 x 2500 bytes, 400,000 in all.
constexpr std::string_view kServerWithGrandchild = R"(
const { spawn } = require('child_process');
const fs = require('fs');
// A grandchild in a session of its own, out of reach of signals to our process group.
const child = spawn('sleep', ['600'], { detached: true, stdio: 'ignore' });
fs.writeFileSync('grandchild.pid', String(child.pid));
fs.writeFileSync('node.pid', String(process.pid));
// Forty pieces written apart: the response comes chunked, in many reads.
function stream(res) {
  let piece = 0;
  const next = () => {
    if (piece === 40) return res.end();
    res.write(String(piece++).padStart(4, '0').repeat(2500));
    setImmediate(next);
  };
  next();
}
require('http').createServer((req, res) => {
  if (req.url === '/stream') return stream(res);
  let length = 0;
  req.on('data', (piece) => { length += piece.length; });
  req.on('end', () => res.end(req.method === 'POST' ? 'got ' + length : 'node ' + req.headers.host));
}).listen(process.env.PORT, process.env.HOST);
)";

TEST_F(RuntimeBackend, CloseEndsTheWholeTree) {
  project.write("server.js", kServerWithGrandchild);
  openForWriting(project.path());
  auto handler = startBackend(project.path(), {.mode = "node"});
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  EXPECT_EQ(request(server.port(), "GET", "/").body, "node 127.0.0.1");
  // Two chunks of 5 and 6 bytes make the 11 the app counts; the sizes and line breaks between them
  // must not be counted.
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  EXPECT_EQ(test::exchangeRaw(server.port(), chunked).body, "got 11");
  std::string streamed;
  for (int piece = 0; piece < 40; ++piece) {
    // Room for four digits and the closing null. Piece 7 becomes "0007" 2500 times, as the script
    // writes it.
    std::array<char, 5> digits{};
    std::snprintf(digits.data(), digits.size(), "%04d", piece);
    for (int copy = 0; copy < 2500; ++copy) streamed += digits.data();
  }
  EXPECT_EQ(request(server.port(), "GET", "/stream").body, streamed);
  int node = readPid(project.path() / "node.pid");
  int grandchild = readPid(project.path() / "grandchild.pid");
  // Makes sure the grandchild lived until now, or its absence after the close would prove nothing.
  ASSERT_TRUE(test::processAlive(grandchild));
  (*handler)->close();
  // Checked without polling: the processes must be gone by the time close() returns.
  EXPECT_FALSE(test::processAlive(node));
  EXPECT_FALSE(test::processAlive(grandchild));
  EXPECT_TRUE(portFree((*handler)->port()));
}

TEST_F(RuntimeBackend, EndedOnceTheRunTimeDiesByItself) {
  project.write("server.js",
                "require('http').createServer((q, s) => s.end('up')).listen(process.env.PORT, process.env.HOST);\n"
                "setTimeout(() => process.exit(0), 1500);\n");
  auto handler = startBackend(project.path(), {.mode = "node"});
  ASSERT_TRUE(handler) << handler.error().text();
  // The app exits 1.5 s after it is started, so this has to be asked right after the start.
  EXPECT_FALSE((*handler)->ended());
  EXPECT_TRUE(eventually([&] { return (*handler)->ended(); }));
  EXPECT_TRUE(portFree((*handler)->port()));
}

TEST_F(RuntimeBackend, KillingTheOwnerEndsTheWholeTree) {
  project.write("server.js", kServerWithGrandchild);
  openForWriting(project.path());
  std::string helper = TAMSO_TEST_OWNER_HELPER;
  std::string folder = project.path().string();
  // The array points into the two strings, which must outlive the spawn; the null pointer ends the
  // list.
  std::array<char*, 3> argv{helper.data(), folder.data(), nullptr};
  pid_t owner = 0;
  ASSERT_EQ(posix_spawn(&owner, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int node = readPid(project.path() / "node.pid");
  int grandchild = readPid(project.path() / "grandchild.pid");
  // The pid files only prove that server.js began, as it writes them before it listens. The owner
  // is killed only once "ready" exists as well.
  ASSERT_TRUE(eventually([&] { return fs::exists(project.path() / "ready"); }, 15000ms));
  ASSERT_TRUE(test::processAlive(node) && test::processAlive(grandchild));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // Polled, unlike after close(): nobody here waits for the tree to end once its owner is dead.
  EXPECT_TRUE(eventually([&] { return !test::processAlive(node) && !test::processAlive(grandchild); }));
}

}  // namespace
}  // namespace tamso
