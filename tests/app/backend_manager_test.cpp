/*
 * Runs ServerManager with the real back-end starter, so that PHP and Node.js processes answer
 * requests sent to the manager's own port. The tests follow such a process through being served,
 * ending by itself and being replaced by a static folder. The fixture supplies the project folder
 * that is started and the data folder that holds the sessions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/backend_starter.hpp"
#include "backend_fixture.hpp"
#include "http/listener.hpp"
#include "support/loopback.hpp"
#include "support/stopped_state.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// Our own port range, so that the tests do not depend on 8080 being free.
ServerManagerSetup realBackends() {
  ServerManagerSetup setup;
  // Held open until this function returns, so no other process can take the port while the setup
  // is filled in; the manager then has 21 ports to try.
  auto free = http::listenIPv4(0);
  setup.firstPort = free->port;
  setup.lastPort = free->port + 20;
  setup.startBackend = runtimeBackendStarter();
  // No LAN addresses, so the results do not depend on the machine's network.
  setup.networks = [](int, std::string_view) { return std::vector<NetworkURL>{}; };
  return setup;
}

class ManagerWithRunTimes : public ::testing::Test, protected test::BackendFixture {};

TEST_F(ManagerWithRunTimes, PhpIsServedThroughThePreviewPortWithTheBrowsersHost) {
  // Echoes the Host header, so the reply shows whether PHP sees what the client sent or the back
  // end's own address.
  project.write("index.php", "<?php echo 'host=' . $_SERVER['HTTP_HOST'];");
  ServerManager manager(catalogs(), realBackends());
  auto started = manager.Start(project.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  EXPECT_EQ(started.value.mode, "apache");
  EXPECT_EQ(started.value.warning, "");
  EXPECT_TRUE(started.value.logPath.starts_with((data.path() / "sessions").native())) << started.value.logPath;
  auto reply = test::request(static_cast<int>(started.value.port), "GET", "/", {});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "host=127.0.0.1");
  // The script sets no such header; it is added on the way to the client.
  EXPECT_EQ(reply.header("cache-control"), "no-store");
}

// A Node.js project whose process ends by itself: the next state query stops the server.
TEST_F(ManagerWithRunTimes, ABackEndThatEndsStopsTheServerAtTheNextQuery) {
  // The process ends 50 ms after answering /exit, which leaves the reply time to get out. It
  // listens where PORT and HOST tell it to.
  project.write("server.js", R"(
    require('http').createServer((request, response) => {
      response.end('node');
      if (request.url === '/exit') setTimeout(() => process.exit(0), 50);
    }).listen(Number(process.env.PORT), process.env.HOST);)");
  ServerManager manager(catalogs(), realBackends());
  auto started = manager.Start(project.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  int port = static_cast<int>(started.value.port);
  EXPECT_EQ(test::request(port, "GET", "/exit").body, "node");
  test::expectStoppedOnItsOwn(manager, port);
}

TEST_F(ManagerWithRunTimes, SwappingToAStaticFolderEndsTheRunTimeFirst) {
  // Answers with its process id, so the test can watch that very process.
  project.write("app.js", R"(
    require('http').createServer((q, r) => r.end(String(process.pid)))
      .listen(Number(process.env.PORT), process.env.HOST);)");
  test::TempDir site;
  site.write("index.html", "static");
  ServerManager manager(catalogs(), realBackends());
  auto started = manager.Start(project.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  int port = static_cast<int>(started.value.port);
  int nodePid = std::stoi(test::request(port, "GET", "/").body);
  // Makes sure the id is that of a live process; otherwise the check after the swap would pass
  // without proving anything.
  ASSERT_TRUE(test::processAlive(nodePid));
  auto swapped = manager.Start(site.path().native());
  // The static folder takes over the same port, so addresses already handed out stay valid.
  EXPECT_EQ(swapped.value.port, port);
  EXPECT_FALSE(test::processAlive(nodePid)) << "the run time ended before the swap returned";
  EXPECT_EQ(test::request(port, "GET", "/").body, "static");
}

}  // namespace
}  // namespace tamso
