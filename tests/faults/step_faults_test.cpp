// Every socket step of a request made to fail in turn, the n-th one for n = 1, 2, ... (as
// Beast's fail_count does for one stream), over the static handler and over the proxy to a real
// back end: each failure must end that request promptly and honestly, leak nothing, and leave
// the server answering the next one whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/backend_starter.hpp"
#include "backend/backend.hpp"
#include "fault_support.hpp"
#include "http/socket_steps.hpp"
#include "preview/folder_handler.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

constexpr int kMostSteps = 24;  // more than any of these requests takes

struct Exchange {
  std::string request;
  std::string bodyEnd;  // how a whole answer ends
};

// Sends `raw`; what arrived, and whether the server closed within the limit.
std::pair<std::string, bool> ask(int port, const std::string& raw) {
  int fd = test::connectTo(port);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  auto answer = test::readUntilClosed(fd, 3000ms);
  ::close(fd);
  return answer;
}

void failEachStepInTurn(int port, const std::vector<Exchange>& exchanges) {
  for (const Exchange& exchange : exchanges) {
    int spoiled = 0;  // answers the injected fault kept from arriving whole
    for (int step = 1; step <= kMostSteps; ++step) {
      http::failSocketStep(step);
      auto [answer, closed] = ask(port, exchange.request);
      http::failSocketStep(0);
      if (!answer.ends_with(exchange.bodyEnd)) ++spoiled;
      EXPECT_TRUE(closed) << "step " << step << " left the client waiting: " << exchange.request.substr(0, 40);
      if (answer.starts_with("HTTP/1.1 200")) {
        // Complete, or visibly cut short: never a different complete-looking answer.
        EXPECT_TRUE(answer.ends_with(exchange.bodyEnd) || !answer.ends_with("\r\n0\r\n\r\n"))
            << "step " << step << ": " << answer.substr(0, 80);
      }
      auto [again, closedAgain] = ask(port, exchange.request);
      EXPECT_TRUE(again.starts_with("HTTP/1.1 200") && again.ends_with(exchange.bodyEnd))
          << "after step " << step << ": " << again.substr(0, 80);
    }
    EXPECT_GE(spoiled, 2) << "the faults reached " << exchange.request.substr(0, 40);
  }
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST(StepFaults, TheStaticHandlerSurvivesEveryFailedStep) {
  test::TempDir site;
  site.write("small.html", "<p>small</p>");
  site.write("big.bin", std::string(300 * 1024, 'b') + "END");
  int before = test::openDescriptors();
  {
    Localizer locale(test::catalogs());
    SwitchHandler switcher(std::make_shared<FolderHandler>(site.path(), *ConfinedDir::open(site.path()), locale));
    test::LoopbackServer server(switcher);
    failEachStepInTurn(server.port(), {{get("/small.html"), "<p>small</p>"}, {get("/big.bin"), "END"}});
    for (int i = 0; i < 100 && server.server().openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().openConnections(), 0u);
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

TEST(StepFaults, TheProxySurvivesEveryFailedStep) {
  test::TempDir project;
  test::TempDir data;
  ::chmod(project.path().c_str(), 0755);
  ::chmod(data.path().c_str(), 0755);
  test::ScopedEnv dataEnv("TAMSO_SERVER_DATA", data.path().c_str());
  test::ScopedEnv runtimesEnv("TAMSO_SERVER_RUNTIMES", TAMSO_TEST_RUNTIMES);
  project.write("server.js", R"(
    require('http').createServer((q, r) => {
      if (q.method === 'POST') { let n = 0; q.on('data', (c) => n += c.length); return q.on('end', () => r.end('got ' + n)); }
      if (q.url === '/big') return r.end('b'.repeat(1 << 20) + 'END');
      r.end('ok');
    }).listen(Number(process.env.PORT), process.env.HOST);)");
  auto backend = startBackend(project.path(), {.mode = "node"});
  ASSERT_TRUE(backend) << backend.error().text();
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  int before = test::openDescriptors();
  {
    test::LoopbackServer server(**backend);
    failEachStepInTurn(server.port(), {{get("/"), "ok"}, {chunked, "got 11"}, {get("/big"), "END"}});
    for (int i = 0; i < 100 && server.server().openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.server().openConnections(), 0u);
  }
  // The I/O threads and their pools of kept-alive connections ended with the server.
  EXPECT_EQ(test::openDescriptors(), before);
}

}  // namespace
}  // namespace tamso
