// Who the run times run as when the application is root, what that account can reach, and what
// is left when the supervisor is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "platform/accounts.hpp"
#include "support/loopback.hpp"
#include "support/unprivileged.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as user id and group id alike: the value of SUDO_UID, and the owner and group of the data
// folder handed over below.
constexpr std::uint32_t kNobody = 65534;

// TEST_F bodies are classes derived from this one, so the protected base still lets them use the
// fixture's project and attempts().
class RuntimeAccounts : public ::testing::Test, protected test::BackendFixture {};

// Tries the condition every 20 ms. The check after the loop lets a condition count that came true
// during the last sleep, and makes sure it is tried at least once even with a limit of zero.
bool eventually(auto condition, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST_F(RuntimeAccounts, NoRunTimeRunsAsRoot) {
  if (!runningPrivileged()) GTEST_SKIP() << "only root can run a run time as another account";
  project.write("server.js", R"(
    require('http').createServer((q, r) => r.end(String(process.getuid())))
      .listen(Number(process.env.PORT), process.env.HOST);)");
  project.write("app.py", R"(
import os
def app(environ, start_response):
    start_response('200 OK', [('Content-Type', 'text/plain')])
    return [str(os.getuid()).encode()])");
  // The first number on the "Uid:" line is the real user id, so the page needs no PHP extension to
  // name its account.
  project.write("index.php",
                R"(<?php preg_match('/Uid:\s+(\d+)/', file_get_contents('/proc/self/status'), $m); echo $m[1];)");
  // Starts one mode and returns the user id its app reports. A failed start returns the error text
  // instead, so the comparison fails with the reason in its output. Both locals end with the call,
  // the server before the handler it refers to, so the modes never run side by side.
  auto uids = [&](const std::string& mode) {
    auto handler = startBackend(project.path(), {.mode = mode, .mappings = std::vector<URLMapping>{}});
    if (!handler) return handler.error().text();
    test::LoopbackServer server(**handler);
    return test::request(server.port(), "GET", "/").body;
  };
  // A root-owned project started by root himself: the account Apache serves as.
  std::string apacheAccount = std::to_string(accountByName("www-data")->uid);
  for (std::string mode : {"node", "python", "apache"}) EXPECT_EQ(uids(mode), apacheAccount) << mode;
  // Started through sudo: the user who asked.
  test::ScopedEnv sudo("SUDO_UID", std::to_string(kNobody).c_str());
  // The variable stays set to the end of the test, so the checks for root himself had to come
  // first.
  for (std::string mode : {"node", "python", "apache"}) EXPECT_EQ(uids(mode), std::to_string(kNobody)) << mode;
}

TEST_F(RuntimeAccounts, AProjectTheAccountCannotReadFailsNamingIt) {
  if (!runningPrivileged()) GTEST_SKIP() << "only root reads a folder closed to its account";
  project.write("server.js", "require('http').createServer((q, r) => r.end('up')).listen(process.env.PORT);");
  ::chmod(project.path().c_str(), 0700);
  // With mode 0700 only the folder's owner gets in. The mode is set after server.js is written, so
  // the closed folder is the obstacle and not a missing entry file.
  auto handler = startBackend(project.path(), {.mode = "node"});
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().text(), "error.runtimeAccess: " + project.path().string());
  EXPECT_EQ(attempts(), 1) << "a folder out of reach fails the same way every time";
}

// A PHP session kept across two requests, and an upload that lands in the session folder.
std::string phpSessionAndUpload(const fs::path& project) {
  auto handler = startBackend(project, {.mode = "apache", .mappings = std::vector<URLMapping>{}});
  if (!handler) return handler.error().text();
  test::LoopbackServer server(**handler);
  auto first = test::request(server.port(), "GET", "/count.php");
  std::string cookie = first.header("set-cookie");
  // Keeps only the name and value: "ID=abc; path=/" becomes "ID=abc". Without a semicolon find
  // gives npos and the whole header stays.
  cookie = cookie.substr(0, cookie.find(';'));
  auto second = test::request(server.port(), "GET", "/count.php", {"Cookie: " + cookie});
  // The boundary is "b", so "--b" opens the part and "--b--" closes it. The line break before the
  // closing boundary is not part of the file, which leaves the 5 bytes of "hello".
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nhello\r\n--b--\r\n";
  auto upload = test::exchangeRaw(server.port(),
                                  "POST /upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  return first.body + " " + second.body + " " + upload.body;
}

TEST_F(RuntimeAccounts, PhpSessionsAndUploadsWorkAsRootAndAsAUser) {
  project.write("count.php", "<?php session_start(); $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1; echo $_SESSION['n'];");
  project.write("upload.php", R"(<?php $f = $_FILES['f'];
    echo $f['error'] . ':' . $f['size'] . ':' . (dirname($f['tmp_name']) === ini_get('upload_tmp_dir') ? 'session' : 'elsewhere');)");
  // The counter goes from 1 to 2 only if the cookie brought the first session back; then come
  // upload error 0, size 5 and the matching folder.
  EXPECT_EQ(phpSessionAndUpload(project.path()), "1 2 0:5:session");
  if (!runningPrivileged()) return;
  // The same as an ordinary user, with a data folder of his own.
  test::TempDir own;
  // Must happen while still root; the account that runs the next start could not take the folder
  // over itself.
  ASSERT_EQ(::chown(own.path().c_str(), kNobody, kNobody), 0);
  test::ScopedEnv ownData("TAMSO_SERVER_DATA", own.path().c_str());
  EXPECT_EQ(test::asUnprivileged([&] { return phpSessionAndUpload(project.path()); }), "1 2 0:5:session");
}

// A process group member of a run time: Apache's workers stay in Apache's group.
std::vector<int> groupMembers(int group) {
  std::vector<int> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or brackets, so parsing
    // starts after the last one: "70 (a) b) S 1 50" leaves "S 1 50", that is state, parent and
    // group.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0, processGroup = 0;
    rest >> state >> parent >> processGroup;
    // A zombie has already ended and only waits to be reaped, so it does not count as left behind.
    if (processGroup == group && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

TEST_F(RuntimeAccounts, KillingTheSupervisorLeavesNoWorkerBehind) {
  project.write("index.php", "<?php echo 'up';");
  auto handler = startBackend(project.path(), {.mode = "apache", .mappings = std::vector<URLMapping>{}});
  ASSERT_TRUE(handler) << handler.error().text();
  int apache = 0;
  std::ifstream((*handler)->directory() / "httpd.pid") >> apache;
  // A missing or unreadable pid file leaves the 0 from above, which must not be used as a process
  // id.
  ASSERT_GT(apache, 0);
  test::LoopbackServer server(**handler);
  ASSERT_EQ(test::request(server.port(), "GET", "/").body, "up");
  // Without this, the check for an empty group at the end could pass without a worker ever having
  // run.
  ASSERT_GT(groupMembers(apache).size(), 1u) << "Apache runs with workers";

  // Apache's parent is its supervisor.
  int supervisor = 0;
  std::string stat;
  std::getline(std::ifstream(fs::path("/proc") / std::to_string(apache) / "stat"), stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  rest >> state >> supervisor;
  // SIGKILL cannot be caught, so the supervisor gets no chance to clean up after itself.
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return (*handler)->ended(); }));
  EXPECT_TRUE(eventually([&] { return groupMembers(apache).empty(); }, 3000ms)) << groupMembers(apache).size();
  EXPECT_NE(test::request(server.port(), "GET", "/").status, 200);
}

}  // namespace
}  // namespace tamso
