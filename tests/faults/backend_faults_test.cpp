#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/backend_starter.hpp"
#include "backend/backend_fixture.hpp"
#include "fault_support.hpp"
#include "support/loopback.hpp"
#include "support/stopped_state.hpp"
#include "support/temp_dir.hpp"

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
  ASSERT_FALSE(started.error) << started.error->text();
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

  test::expectStoppedOnItsOwn(manager, port);
}

// The sockets a process holds, as "socket:[inode]".
std::set<std::string> socketsOf(const std::string& pid) {
  std::set<std::string> sockets;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

// A browser's kept-alive connection open while a run time starts: the run time must not hold
// it, or closing it in the server would never reach the browser.
TEST_F(BackendFaults, ARunTimeInheritsNoSocketOfTheServer) {
  test::TempDir site;
  site.write("index.html", "static");
  project.write("server.js", R"(
    require('http').createServer((q, r) => r.end(String(process.pid)))
      .listen(Number(process.env.PORT), process.env.HOST);)");
  ServerManager manager(test::catalogs(), test::faultSetup(runtimeBackendStarter()));
  auto started = manager.Start(site.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  int port = static_cast<int>(started.value.port);
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket browser(context);
  browser.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(browser, boost::asio::buffer(get));
  char reply[512];
  ASSERT_GT(browser.read_some(boost::asio::buffer(reply)), 0u);  // the connection stays open

  auto swapped = manager.Start(project.path().native());
  ASSERT_FALSE(swapped.error) << swapped.error->text();
  std::string nodePid = test::request(port, "GET", "/").body;
  std::set<std::string> ours = socketsOf("self");
  for (const std::string& socket : socketsOf(nodePid)) EXPECT_FALSE(ours.contains(socket)) << socket;
}

// Swaps between two Node.js projects under concurrent requests: the proxy's kept-alive
// connections to each ended run time are let go, so descriptors do not pile up swap after swap.
TEST_F(BackendFaults, SwapsBetweenRunTimesLeaveNoConnectionsBehind) {
  test::TempDir other;
  ::chmod(other.path().c_str(), 0755);  // readable by the run time's account, as the fixture's project
  const char* server = R"(
    require('http').createServer((q, r) => r.end('node'))
      .listen(Number(process.env.PORT), process.env.HOST);)";
  project.write("server.js", server);
  other.write("server.js", server);
  ServerManager manager(test::catalogs(), test::faultSetup(runtimeBackendStarter()));
  std::vector<int> descriptors;
  for (int swap = 0; swap < 6; ++swap) {
    auto started = manager.Start((swap % 2 ? other : project).path().native());
    ASSERT_FALSE(started.error) << started.error->text();
    int port = static_cast<int>(started.value.port);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::future<int>> requests;
      for (int i = 0; i < 8; ++i) {
        requests.push_back(std::async(std::launch::async, [port] { return test::request(port, "GET", "/").status; }));
      }
      for (auto& status : requests) EXPECT_EQ(status.get(), 200);
    }
    descriptors.push_back(test::openDescriptors());
  }
  EXPECT_LE(descriptors.back(), descriptors[1] + 4) << "after each swap: " << testing::PrintToString(descriptors);
}

}  // namespace
}  // namespace tamso
