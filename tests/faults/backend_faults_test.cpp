#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/backend_starter.hpp"
#include "backend/backend_fixture.hpp"
#include "fault_support.hpp"
#include "support/loopback.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

class BackendFaults : public ::testing::Test, protected test::BackendFixture {};

// A Node.js run time killed outright while it holds requests: each of them is answered 502,
// the next state query stops the server, and the preview port comes free.
TEST_F(BackendFaults, ARunTimeKilledMidRequestGives502ThenAStoppedServer) {
  project.write("server.js", R"(
    require('http').createServer((request, response) => {
      if (request.url !== '/slow') return response.end(String(process.pid));
      setTimeout(() => response.end('late'), 20000);
    }).listen(Number(process.env.PORT), process.env.HOST);)");
  ServerManager manager(test::catalogs(), test::faultSetup(runtimeBackendStarter()));
  auto started = manager.Start(project.path().native());
  ASSERT_FALSE(started.error) << started.error->text;
  int port = static_cast<int>(started.value.port);
  int nodePid = std::stoi(test::request(port, "GET", "/").body);
  ASSERT_TRUE(test::processAlive(nodePid));

  std::vector<std::future<int>> inFlight;
  for (int i = 0; i < 5; ++i) {
    inFlight.push_back(std::async(std::launch::async, [port] { return test::request(port, "GET", "/slow").status; }));
  }
  std::this_thread::sleep_for(500ms);  // the requests have reached the run time
  ASSERT_EQ(::kill(nodePid, SIGKILL), 0);
  for (auto& status : inFlight) EXPECT_EQ(status.get(), 502);

  ServerState state;
  for (int i = 0; i < 100 && (state = manager.State()).running; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.port, 0);
  EXPECT_EQ(state.error, "error.serverStopped");
  EXPECT_TRUE(http::listenIPv4(port)) << "the preview port is free again";
}

}  // namespace
}  // namespace tamso
