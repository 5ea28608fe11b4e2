/*
 * Drives a ServerManager through starts, swaps, stops, failures and HTTPS, and checks both the
 * ServerState it returns and what its ports really answer. The Manager fixture supplies a setup
 * with a private port range, a fixed network list and a fake back end, so real sockets are used
 * but no language run time. Many checks rest on the revision number, which tells whether a call
 * changed the published state. Some changes, such as an ended back end, are looked for by querying
 * State() afterwards. Tests that need a phone, a TLS client or the process's own descriptors run
 * only outside Windows.
 */
#include "preview/server_manager.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/content.hpp"
#include "http/listener.hpp"
#include "platform/path_text.hpp"
#include "support/loopback.hpp"
#ifndef _WIN32
#include "support/network_namespace.hpp"
#include "support/run_tool.hpp"
#endif
#include "support/temp_dir.hpp"
#include "tls/local_ca.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using test::request;

// Loaded on first use and then shared by the tests in this process. The managers and the
// certificate page test read the same texts.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// A stand-in for a started run time: answers "backend", counts closes, and can be made to end.
class FakeBackend final : public http::ManagedHandler {
 public:
  boost::asio::awaitable<void> serve(http::Exchange& exchange) override { co_await exchange.send("backend"); }
  void close() override { ++closes; }
  // These are atomic so that the test can read and set them whichever thread the manager uses for
  // its calls.
  std::atomic<int> closes{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> configError{false};
};

std::vector<NetworkURL> oneNetwork(int port, std::string_view entryPath) {
  return {{"Wi-Fi · 192.168.1.20", "http://192.168.1.20:" + std::to_string(port) + "/" + std::string(entryPath), "qr"}};
}

// Ports are taken from a range of our own so tests do not depend on 8080 being free.
class Manager : public ::testing::Test {
 protected:
  // A setup whose local authority lives in `data`, for HTTPS.
  ServerManagerSetup setupWithTls(const test::TempDir& data) {
    ServerManagerSetup withTls = setup();
    withTls.tlsFolder = data.path() / "tls";
    return withTls;
  }
  // Without arguments the range is six ports long and starts at one the system just handed out:
  // 40000 gives 40000 to 40005. The probing listener lives until this function returns, and the
  // manager then binds the port itself. Passing the same number twice makes a range of a single
  // port.
  ServerManagerSetup setup(int64_t first = 0, int64_t last = 0) {
    ServerManagerSetup result;
    auto free = http::listenIPv4(0);
    first_ = first ? first : free->port;
    result.firstPort = first_;
    result.lastPort = last ? last : first_ + 5;
    result.networks = oneNetwork;
    // Called for projects that need a run time. It keeps the newest fake in backend_ for the test,
    // while the two callbacks hold their own pointer, so they go on reporting on the back end they
    // were made for after a later start replaces backend_. It captures the fixture, which must
    // outlive the manager.
    result.startBackend = [this](const std::filesystem::path&, const ProjectOptions&) -> Result<StartedBackend> {
      backend_ = std::make_shared<FakeBackend>();
      auto backend = backend_;
      return StartedBackend{backend, site_.path() / "session", [backend] { return backend->ended.load(); },
                            [backend] { return backend->configError.load(); }};
    };
    return result;
  }

  test::TempDir site_;
  test::TempDir other_;
  // The first port of the range, 0 until setup() has run. Tests use it to predict the port and the
  // URLs.
  int64_t first_ = 0;
  // The fake started last; null as long as only static folders have been served.
  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(Manager, NewStateAndItsJson) {
  ServerManager manager(catalogs(), setup());
  ServerState state = manager.State();
  EXPECT_EQ(state, ServerState{});
  nlohmann::ordered_json json = state;
  // Compares the text as a whole, so a renamed, added or reordered field fails here.
  EXPECT_EQ(
      json.dump(),
      R"({"revision":0,"running":false,"folder":"","folderName":"","port":0,"localUrl":"","networks":[],)"
      R"("warning":"","error":"","mode":"","logPath":"","diagnostics":[],"devices":[],"https":false,"httpsPort":0,)"
      R"("localHttpsUrl":"","caFingerprint":""})");
}

TEST_F(Manager, RefusedStartsChangeNothing) {
  site_.write("file.html", "x");
  ServerManager manager(catalogs(), setup());
  // An empty name, a path that does not exist and a path to a file. Each has its own message key,
  // and the revision stays at 0, so a path that cannot be opened as a folder is not put on show.
  const std::pair<std::string, const char*> cases[] = {
      {"", "error.folderRequired"},
      {pathText(site_.path() / "missing"), "error.folderOpen"},
      {pathText(site_.path() / "file.html"), "error.notFolder"},
  };
  for (const auto& [folder, key] : cases) {
    auto reply = manager.Start(folder);
    ASSERT_TRUE(reply.error) << folder;
    EXPECT_EQ(reply.error->text(), key);
    EXPECT_EQ(reply.value.revision, 0u);
  }
}

TEST_F(Manager, AFolderThatFailsStaysOnShowOnlyWhileNothingIsServed) {
  site_.write("index.html", "x");
  ServerManager manager(catalogs(), setup());
  ProjectOptions badMode;
  // Not a mode the manager accepts, so the start fails although the folder itself can be opened.
  badMode.mode = "ruby";
  auto failed = manager.StartProject(pathText(other_.path()), badMode);
  EXPECT_EQ(failed.error->text(), "error.runtimeMode");
  // The expected state is built from a default one, so comparing it also proves that the other
  // fields, such as mode and error, are empty.
  ServerState shown;
  shown.revision = 1;
  shown.folder = pathText(other_.path());
  shown.folderName = pathText(other_.path().filename());
  EXPECT_EQ(failed.value, shown);
  // The comparison covers the revision: repeating the same failure leaves it at 1.
  EXPECT_EQ(manager.StartProject(pathText(other_.path()), badMode).value, shown) << "shown already";

  auto started = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(started.error);
  EXPECT_EQ(manager.StartProject(pathText(other_.path()), badMode).value, started.value) << "the served folder stays";

  ServerState stopped = manager.Stop();
  EXPECT_EQ(stopped.mode, "static");
  // A stop keeps the folder and the mode "static", but the next failed start shows a fresh state.
  // Its revision is one more than the stopped one, and its mode is empty again.
  shown.revision = stopped.revision + 1;
  EXPECT_EQ(manager.StartProject(pathText(other_.path()), badMode).value, shown)
      << "nothing of the stopped one is left";
}

TEST_F(Manager, StartsStaticSwapsOnTheSamePortAndStops) {
  site_.write("index.html", "first");
  other_.write("page.html", "second");
  ServerManager manager(catalogs(), setup());
  auto first = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(first.error) << first.error->text();
  const ServerState& state = first.value;
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.revision, 1u);
  // The manager takes the lowest port of its range, which setup() has just found to be free.
  EXPECT_EQ(state.port, first_);
  EXPECT_EQ(state.folder, pathText(site_.path()));
  EXPECT_EQ(state.folderName, pathText(site_.path().filename()));
  EXPECT_EQ(state.localUrl, "http://localhost:" + std::to_string(first_) + "/");
  EXPECT_EQ(state.mode, "static");
  EXPECT_EQ(state.warning, "");
  ASSERT_EQ(state.networks.size(), 1u);
  EXPECT_EQ(request(static_cast<int>(state.port), "GET", "/").body, "first");

  ProjectOptions entry;
  // The entry page ends up in the local and the network URL. The server still serves the whole
  // folder.
  entry.entryPath = "page.html";
  auto second = manager.StartProject(pathText(other_.path()), entry);
  ASSERT_FALSE(second.error);
  // A swap keeps the port, so an address already opened on a phone goes on working. It counts as
  // one change, from revision 1 to 2.
  EXPECT_EQ(second.value.port, state.port);
  EXPECT_EQ(second.value.revision, 2u);
  EXPECT_EQ(second.value.localUrl, "http://localhost:" + std::to_string(first_) + "/page.html");
  EXPECT_EQ(second.value.networks[0].url, "http://192.168.1.20:" + std::to_string(first_) + "/page.html");
  EXPECT_EQ(second.value.warning, "") << "an entry page means no index warning";
  EXPECT_EQ(request(static_cast<int>(state.port), "GET", "/page.html").body, "second");

  ServerState stopped = manager.Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.revision, 3u);
  EXPECT_EQ(stopped.port, 0);
  EXPECT_EQ(stopped.localUrl, "");
  EXPECT_TRUE(stopped.networks.empty());
  // Stopping clears the port and the URLs but leaves the last folder and mode on show.
  EXPECT_EQ(stopped.folder, pathText(other_.path()));
  EXPECT_EQ(stopped.mode, "static");
  // The listener made here is a temporary and is gone at the end of the statement.
  EXPECT_TRUE(http::listenIPv4(static_cast<int>(first_))) << "the port is free again";
  EXPECT_EQ(manager.Stop().revision, 4u) << "a stop while stopped still counts";
}

#ifndef _WIN32  // a phone plays from a network namespace
// Sends one request with Connection: close on `fd` and closes it; the answer's status, or 0.
// A TCP socket from this PC to one of its own addresses; -1 on failure.
int connectHere(const char* address, int port) {
  sockaddr_in target{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The order matters: the socket is tested before it is used, and an address that does not parse
  // is caught before connecting. The descriptor is closed here on failure, since the caller only
  // gets -1.
  if (fd < 0 || ::inet_pton(AF_INET, address, &target.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over the descriptor and closes it. A negative one yields 0 at once, so the result of a
// failed connect can be passed straight in. The head must ask for Connection: close, because the
// answer is read until the server closes. In "HTTP/1.1 404 Not Found" the three characters from
// position 9 give 404.
int statusOf(int fd, const std::string& head) {
  if (fd < 0) return 0;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto [answer, closed] = test::readUntilClosed(fd, 5s);
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// A phone is another machine: a namespace joined to this one by a veth pair plays it, so its
// requests come from an address that is not loopback, as a phone's do.
TEST_F(Manager, DevicesThatOpenThePreviewShowInTheStateUntilItStops) {
  test::Namespace phone("p");
  TAMSO_REQUIRE_NAMESPACE(phone);
  // The first address belongs to this side and the second to the phone; a /30 network has room for
  // exactly these two hosts.
  ASSERT_TRUE(phone.linkToHost("10.213.7.1/30", "10.213.7.2/30"));

  site_.write("index.html", "home");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(started.error);
  const int port = static_cast<int>(started.value.port);
  EXPECT_EQ(request(port, "GET", "/missing").status, 404) << "this PC's own requests are not a device";
  // The request just made came from loopback. Had it been counted as a device, this query would
  // have raised the revision.
  EXPECT_EQ(manager.State().revision, started.value.revision);

  // Names the address the phone connects to, as a browser would.
  const std::string host = "Host: 10.213.7.1:" + std::to_string(port) + "\r\n";
  const std::string iPhone =
      "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.4 Mobile/15E148 Safari/604.1\r\nConnection: close\r\n\r\n";
  // The veth link may take a moment to carry traffic after it comes up.
  int status = 0;
  // At most 50 tries with 100 ms between them. A try that could not connect sends nothing, so it
  // does not add to the count of two requests checked below.
  for (int attempt = 0; attempt < 50 && status == 0; ++attempt) {
    status = statusOf(phone.connect("10.213.7.1", port), "GET / HTTP/1.1\r\n" + host + iPhone);
    if (status == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, 200);
  // The query string is there to show that only the path is kept: lastErrorPath is expected to be
  // "/app.js".
  EXPECT_EQ(statusOf(phone.connect("10.213.7.1", port), "GET /app.js?v=2 HTTP/1.1\r\n" + host + iPhone), 404);
  // The source address is not loopback here, and the request must still not count as a device. The
  // single entry checked below proves it.
  EXPECT_EQ(statusOf(connectHere("10.213.7.1", port), "GET / HTTP/1.1\r\n" + host + iPhone), 200)
      << "this PC opening its own address on the link";

  ServerState seen = manager.State();
  // Two requests from the phone raise the revision by one, because they are taken into the state
  // by one query and not one by one.
  EXPECT_EQ(seen.revision, started.value.revision + 1) << "the devices rode on the regular query";
  ASSERT_EQ(seen.devices.size(), 1u);
  const ConnectedDevice& device = seen.devices[0];
  EXPECT_EQ(device.address, "10.213.7.2");
  EXPECT_EQ(device.browser, "Safari");
  EXPECT_EQ(device.system, "iPhone");
  EXPECT_EQ(device.requests, 2u);
  EXPECT_EQ(device.errors, 1u);
  EXPECT_EQ(device.lastErrorStatus, 404);
  EXPECT_EQ(device.lastErrorPath, "/app.js");
  EXPECT_LE(device.firstSeen, device.lastSeen);
  EXPECT_EQ(manager.State().revision, seen.revision) << "nothing new, no new revision";

  site_.write("other/index.html", "other");
  // Devices belong to the listening session and not to the folder: they survive this swap, and the
  // stop below clears them.
  auto swapped = manager.Start(pathText(site_.path() / "other"));
  EXPECT_EQ(swapped.value.devices, seen.devices) << "a swap keeps the listening session and its devices";
  EXPECT_TRUE(manager.Stop().devices.empty());
}
#endif

TEST_F(Manager, FolderWithoutIndexWarnsAndAFailedStartKeepsServing) {
  site_.write("about.html", "about");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  EXPECT_EQ(started.value.warning, "warning.index");
  auto failed = manager.Start(pathText(site_.path() / "nowhere"));
  ASSERT_TRUE(failed.error);
  // The whole state is compared, so the failed start changed neither the revision nor the warning.
  EXPECT_EQ(failed.value, started.value);
  EXPECT_EQ(request(static_cast<int>(started.value.port), "GET", "/about.html").body, "about");
}

TEST_F(Manager, BackEndSwapClosesItOnceAndStateNoticesItsEnd) {
  // With no mode given, the PHP file makes the manager choose "apache", which goes through
  // startBackend and so reaches the fake.
  site_.write("index.php", "<?php echo 1;");
  other_.write("index.html", "static");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(started.error) << started.error->text();
  EXPECT_EQ(started.value.mode, "apache");
  EXPECT_EQ(started.value.logPath, pathText(site_.path() / "session"));
  EXPECT_EQ(request(static_cast<int>(started.value.port), "GET", "/").body, "backend");

  // Nothing announces this flag; the manager finds it when State() asks the callback. The first
  // query adds the diagnostic and raises the revision by one, and the second finds it already
  // noted.
  backend_->configError = true;
  EXPECT_EQ(manager.State().diagnostics, std::vector<std::string>{"server.apacheConfigError"});
  auto noted = manager.State();
  EXPECT_EQ(noted.diagnostics.size(), 1u) << "the diagnostic is added once";
  EXPECT_EQ(noted.revision, started.value.revision + 1);

  // Kept because the later start of the PHP folder overwrites backend_, and the close count of
  // this one is still to be checked.
  auto first = backend_;
  auto swapped = manager.Start(pathText(other_.path()));
  EXPECT_EQ(swapped.value.port, started.value.port);
  EXPECT_EQ(first->closes, 1);
  EXPECT_TRUE(swapped.value.diagnostics.empty()) << "a new start replaces the diagnostics";

  // backend_ now points to a second fake, so the end set next concerns the new session only.
  auto again = manager.Start(pathText(site_.path()));
  backend_->ended = true;
  auto ended = manager.State();
  // An end that is noticed by a query does the work of a stop: the port is released and the back
  // end closed once. It also leaves an error on show, which the explicit stop at the end clears.
  EXPECT_FALSE(ended.running);
  EXPECT_EQ(ended.port, 0);
  EXPECT_EQ(ended.error, "error.serverStopped");
  EXPECT_EQ(ended.revision, again.value.revision + 1);
  EXPECT_EQ(backend_->closes, 1);
  EXPECT_TRUE(http::listenIPv4(static_cast<int>(again.value.port))) << "the port is free again";
  EXPECT_EQ(manager.Stop().error, "");
}

TEST_F(Manager, AFailedListenClosesTheNewBackEnd) {
  site_.write("server.js", "");
  auto held = http::listenIPv4(0);
  ASSERT_TRUE(held);
  // The range is the one port that is already held, so listening must fail. The project file
  // starts a back end first, and that one must not be left running.
  ServerManager manager(catalogs(), setup(held->port, held->port));
  auto reply = manager.Start(pathText(site_.path()));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->text(), "error.ports");
  EXPECT_EQ(backend_->closes, 1);
  EXPECT_FALSE(reply.value.running);
  // The start got as far as opening the folder, so it is on show although nothing runs.
  EXPECT_EQ(reply.value.folder, pathText(site_.path()));
}

TEST_F(Manager, RefreshNetworksCountsOnlyWhileRunning) {
  site_.write("index.html", "x");
  ServerManager manager(catalogs(), setup());
  // With no session there are no addresses to refresh, so the call leaves the revision alone.
  EXPECT_EQ(manager.RefreshNetworks().revision, 0u);
  auto started = manager.Start(pathText(site_.path()));
  auto refreshed = manager.RefreshNetworks();
  // While running, a refresh counts as a change even if it finds the same networks.
  EXPECT_EQ(refreshed.revision, started.value.revision + 1);
  EXPECT_EQ(refreshed.networks, started.value.networks);
}

#ifndef _WIN32  // the listener is found among /proc/self/fd
// Finds this process's socket listening on `port` and shuts it down, as a failing network
// stack would, so that accepting fails.
void breakListener(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(fds)) {
    // The entries "." and ".." turn into 0 and pass through the same tests as the rest.
    // Descriptors that are not sockets drop out at getsockname.
    int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    // Accepted connections share the listener's local port, so SO_ACCEPTCONN is needed to tell
    // them apart. The socket is shut down and not closed: its owner still holds the descriptor and
    // will close it, and a number freed here could be reused before that.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(fds);
}

TEST_F(Manager, AListenerThatFailsStopsTheServer) {
  site_.write("index.html", "x");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  breakListener(static_cast<int>(started.value.port));
  ServerState state;
  // The failure reaches the state some time after the shutdown, so it is polled for up to 100
  // times 20 ms, about two seconds. The assignment in the condition keeps the last state for the
  // checks below.
  for (int i = 0; i < 100 && (state = manager.State()).running; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.error, "error.serverStopped");
  EXPECT_EQ(state.revision, started.value.revision + 1);
  // A broken listener must not spoil the manager: the next start opens a new one and clears the
  // error.
  auto restarted = manager.Start(pathText(site_.path()));
  EXPECT_FALSE(restarted.error);
  EXPECT_EQ(restarted.value.error, "");
}
#endif

TEST_F(Manager, StopDuringALargeDownloadEndsWithinTheGracePeriod) {
  // 64 << 20 bytes are 64 MiB, far more than socket buffers usually hold, so the transfer stays
  // unfinished once the client stops reading.
  site_.write("big.bin", std::string(64 << 20, 'x'));
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  UniqueSocket client(test::connectTo(static_cast<int>(started.value.port)));
  ASSERT_TRUE(client);
  test::sendSome(client.get(), "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::array<char, 1024> piece{};
  ASSERT_GT(test::receiveSome(client.get(), piece), 0);  // the download is under way; we read no more
  auto begin = std::chrono::steady_clock::now();
  manager.Stop();
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that Stop really waits for the download, the upper one that it gives up
  // on a client that never reads on.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4000ms);
}

// The real range: with 8080 and 8081 held elsewhere the manager takes 8082; with all 101
// held it reports that no port is free.
// A swap waits for downloads in progress for a short grace; a query meanwhile answers at once
// with the state published last.
TEST_F(Manager, AQueryNeverWaitsForASwap) {
  site_.write("big.bin", std::string(64 << 20, 'x'));
  other_.write("index.html", "other");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path()));
  UniqueSocket client(test::connectTo(static_cast<int>(started.value.port)));
  // A small receive buffer keeps the kernel from taking in much of the file for a client that no
  // longer reads, so the swap has a download to wait for.
  int small = 16 * 1024;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  test::sendSome(client.get(), "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::array<char, 1024> piece{};
  ASSERT_GT(test::receiveSome(client.get(), piece), 0);  // under way; read no more
  std::atomic<bool> swapped{false};
  // Start blocks while the download is pending, so it needs a thread of its own for the query to
  // run beside it.
  std::thread swap([&] {
    manager.Start(pathText(other_.path()));
    swapped = true;
  });
  // Gives the swap time to reach its wait. The download must still be holding it up when the query
  // returns, or the check on swapped fails.
  std::this_thread::sleep_for(300ms);
  ServerState during = manager.State();
  EXPECT_FALSE(swapped) << "the query came back while the swap still waited";
  // The new folder is not published until the swap is complete; up to then readers get the old
  // state with its revision.
  EXPECT_EQ(during.revision, started.value.revision);
  // Joined before the last query, so that the new folder is sure to be in the state.
  swap.join();
  EXPECT_EQ(manager.State().folder, pathText(other_.path()));
}

// Build tools delete and remake their output folder: the state says so while it is gone.
TEST_F(Manager, AStaticFolderThatIsGoneShowsInTheState) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only for now: on Windows the open handle of the served folder keeps a removed folder "
                  "in place (Wine shows it, Windows refuses to make it anew) until the handle closes";
#endif
  site_.write("out/index.html", "x");
  ServerManager manager(catalogs(), setup());
  auto started = manager.Start(pathText(site_.path() / "out"));
  std::filesystem::remove_all(site_.path() / "out");
  // The test leaves more than a second before asking, so it does not demand that a missing folder
  // be noticed at once.
  std::this_thread::sleep_for(1100ms);
  auto gone = manager.State();
  EXPECT_EQ(gone.warning, "warning.folderGone");
  EXPECT_EQ(gone.revision, started.value.revision + 1);
  // This is a new folder at the old path. The last two checks show that the warning goes away and
  // the running server finds the new files without a restart.
  site_.write("out/index.html", "x");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(manager.State().warning, "");
  EXPECT_EQ(request(static_cast<int>(started.value.port), "GET", "/").body, "x");
}

// The static handler refuses server code; an entry page it would refuse cannot be previewed.
TEST_F(Manager, AStaticEntryPageTheHandlerRefusesIsRefusedAtStart) {
  site_.write("index.php", "<?php");
  ServerManager manager(catalogs(), setup());
  // The mode is forced to static. Left to choose, the manager would take a back end for this file,
  // as the test with index.php above shows.
  auto refused = manager.StartProject(pathText(site_.path()), {.mode = "static", .entryPath = "index.php"});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "error.entryFile");
  EXPECT_FALSE(refused.value.running);
}

// Uses a default setup apart from the networks, so the port range is the built-in one and not that
// of the fixture.
TEST_F(Manager, UsesTheFirstFreePortOfTheRealRange) {
  site_.write("index.html", "x");
  std::vector<http::Listener> held;
  // The test can only foretell 8082 if it holds both lower ports itself, so it is skipped when
  // another program has one of them.
  for (int port : {8080, 8081}) {
    auto listener = http::listenIPv4(port);
    if (!listener) GTEST_SKIP() << "port " << port << " is in use on this machine";
    held.push_back(std::move(*listener));
  }
  ServerManagerSetup real;
  real.networks = oneNetwork;
  {
    // The inner scope destroys the manager and so frees 8082 before the loop below takes the rest
    // of the range.
    ServerManager manager(catalogs(), real);
    auto started = manager.Start(pathText(site_.path()));
    ASSERT_FALSE(started.error) << started.error->text();
    EXPECT_EQ(started.value.port, 8082);
  }
  for (int port = 8082; port <= 8180; ++port) {
    // A port that cannot be opened is in use by someone else, which serves the purpose just as
    // well.
    if (auto listener = http::listenIPv4(port)) held.push_back(std::move(*listener));
  }
  ServerManager manager(catalogs(), real);
  auto full = manager.Start(pathText(site_.path()));
  ASSERT_TRUE(full.error);
  EXPECT_EQ(full.error->text(), "error.ports");
}

// Many readers racing starts and stops; run under the tsan preset to prove there is no race.
TEST_F(Manager, ConcurrentQueriesRaceStartsAndStops) {
  site_.write("index.html", "x");
  ServerManager manager(catalogs(), setup());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined at the end.
    readers.emplace_back([&, i] {
      uint64_t last = 0;
      while (!done) {
        // Odd readers only query, while even ones refresh, which raises the revision itself while
        // the server runs. So there are writers besides the main thread.
        ServerState state = i % 2 ? manager.State() : manager.RefreshNetworks();
        // Each reader compares with its own last value: seen from one thread, the revision must
        // never go back.
        EXPECT_GE(state.revision, last);
        last = state.revision;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    EXPECT_FALSE(manager.Start(pathText(site_.path())).error);
    manager.Stop();
  }
  done = true;
  for (auto& reader : readers) reader.join();
}

#ifndef _WIN32  // a TLS client: the curl command-line tool
// curl trusting only the manager's local authority: the HTTP status code, a blank, the body.
std::string overTls(const std::filesystem::path& tlsFolder, int64_t port, std::string_view path,
                    const std::vector<std::string>& extra = {}) {
  // The status is written after the body and a line break, so "first" with status 200 arrives as
  // "first\n200".
  std::vector<std::string> arguments{"curl",        "--silent",      "--max-time",
                                     "5",           "--cacert",      (tlsFolder / "local-ca.crt").string(),
                                     "--write-out", "\n%{http_code}"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back("https://127.0.0.1:" + std::to_string(port) + std::string(path));
  std::string output = test::runTool(arguments).output;
  // Splits at the last line break, since the body may contain some of its own, and turns the
  // example into "200 first". If curl gets no answer, it reports the status as 000.
  size_t split = output.rfind('\n');
  return split == std::string::npos ? output : output.substr(split + 1) + " " + output.substr(0, split);
}

TEST_F(Manager, HttpsServesTheSameSiteOnASecondPortOnlyWhileOn) {
  site_.write("index.html", "first");
  // Declared before the manager, so the folder that holds its keys is removed only after the
  // manager is gone.
  test::TempDir data;
  ServerManagerSetup withTls = setupWithTls(data);
  ServerManager manager(catalogs(), withTls);
  auto started = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(started.error);
  EXPECT_EQ(started.value.httpsPort, 0) << "off by default";
  EXPECT_FALSE(std::filesystem::exists(withTls.tlsFolder)) << "no authority is made while HTTPS is off";

  auto on = manager.setHttps(true);
  ASSERT_FALSE(on.error) << on.error->text();
  int64_t httpsPort = on.value.httpsPort;
  // Plain HTTP already has the first port, so TLS gets a later one: with a range of 40000 to 40005
  // it lies between 40001 and 40005.
  EXPECT_GT(httpsPort, started.value.port);
  EXPECT_LE(httpsPort, first_ + 5) << "from the same range";
  EXPECT_EQ(overTls(withTls.tlsFolder, httpsPort, "/"), "200 first");
  EXPECT_TRUE(on.value.https);
  EXPECT_EQ(on.value.localHttpsUrl, "https://localhost:" + std::to_string(httpsPort) + "/");
  ASSERT_EQ(on.value.networks.size(), 1u);
  EXPECT_EQ(on.value.networks[0].url, "http://192.168.1.20:" + std::to_string(first_) + "/");
  EXPECT_EQ(on.value.networks[0].httpsUrl, "https://192.168.1.20:" + std::to_string(httpsPort) + "/");
  EXPECT_EQ(on.value.networks[0].qrCode, qrCodeDataURL(on.value.networks[0].httpsUrl).value())
      << "the phone scans the https address";
  // The Host check and the static handler's refusals are the same over TLS.
  EXPECT_EQ(overTls(withTls.tlsFolder, httpsPort, "/", {"--header", "Host: rebound.example"}).substr(0, 3), "421");
  // Written while the server is running, so the 404 is decided for the request and not from a list
  // made at the start.
  site_.write(".env", "SECRET=1");
  EXPECT_EQ(overTls(withTls.tlsFolder, httpsPort, "/.env").substr(0, 3), "404");

  auto off = manager.setHttps(false);
  EXPECT_EQ(off.value.httpsPort, 0);
  EXPECT_EQ(off.value.localHttpsUrl, "");
  // Comparing with the plain list also shows that the QR code went back from the https address to
  // the original one.
  EXPECT_EQ(off.value.networks, oneNetwork(static_cast<int>(first_), "")) << "the twins go with TLS";
  EXPECT_LT(test::connectTo(static_cast<int>(httpsPort)), 0) << "nothing listens on the TLS port when off";
  EXPECT_EQ(request(static_cast<int>(off.value.port), "GET", "/").body, "first") << "plain HTTP is untouched";

  // On before a start: the new session listens on both; a stop ends both.
  manager.Stop();
  // Nothing is running here, so the switch is only remembered. The next start opens both ports.
  manager.setHttps(true);
  ProjectOptions entry;
  entry.entryPath = "index.html";
  auto again = manager.StartProject(pathText(site_.path()), entry);
  ASSERT_NE(again.value.httpsPort, 0);
  EXPECT_EQ(again.value.networks[0].httpsUrl,
            "https://192.168.1.20:" + std::to_string(again.value.httpsPort) + "/index.html");
  EXPECT_EQ(overTls(withTls.tlsFolder, again.value.httpsPort, "/"), "200 first");
  ServerState stopped = manager.Stop();
  EXPECT_EQ(stopped.httpsPort, 0);
  EXPECT_LT(test::connectTo(static_cast<int>(again.value.httpsPort)), 0);

  // Called after the stop. It deletes the folder with the authority and also clears the remembered
  // switch, as the start below shows.
  auto removed = manager.removeLocalAuthority();
  EXPECT_FALSE(removed.error);
  EXPECT_FALSE(std::filesystem::exists(withTls.tlsFolder));
  EXPECT_EQ(manager.Start(pathText(site_.path())).value.httpsPort, 0) << "removing the authority turns HTTPS off";
}
#endif

// An answer as a client sees it, without its Date, which differs from one second to the next.
struct Answer {
  int status;
  // A multimap, so a header that is sent twice counts as two in a comparison.
  std::multimap<std::string, std::string> headers;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Takes the reply by value because it erases one header and moves the rest out. Header names are
// stored in lower case.
Answer answerOf(test::HttpReply reply) {
  reply.headers.erase("date");
  return {reply.status, std::move(reply.headers), std::move(reply.body)};
}

TEST_F(Manager, PhonesGetTheCertificatePageOverPlainHttpOnlyWhileHttpsIsOn) {
  site_.write("index.html", "home");
  // Exists on disk, unlike the certificate paths while HTTPS is off. Equal answers for both mean
  // that the reply does not tell whether a dot file is there.
  site_.write(".hidden", "never");
  test::TempDir data;
  ServerManagerSetup withTls = setupWithTls(data);
  ServerManager manager(catalogs(), withTls);
  auto started = manager.Start(pathText(site_.path()));
  ASSERT_FALSE(started.error);
  const int port = static_cast<int>(started.value.port);
  // The order matters, as the loops below pick entries by index: 1 and 2 are the certificate
  // paths, which change with HTTPS, while 0, 3 and 4 must stay as they are.
  const std::vector<std::string> targets{"/", "/.tamso/ca", "/.tamso/ca.crt", "/.tamso/other", "/missing"};
  std::vector<Answer> before;
  for (const std::string& target : targets) before.push_back(answerOf(request(port, "GET", target)));
  EXPECT_EQ(before[1], answerOf(request(port, "GET", "/.hidden"))) << "off, it is a dot path like any other";
  EXPECT_EQ(before[2], before[1]);

  auto on = manager.setHttps(true);
  ASSERT_FALSE(on.error) << on.error->text();
  // Reads the authority that switching HTTPS on has just made, to have its fingerprint, name and
  // certificate for comparison.
  auto authority = tls::existingAuthority(withTls.tlsFolder);
  ASSERT_TRUE(authority);
  EXPECT_EQ(on.value.caFingerprint, authority->fingerprint) << "the window shows what the page shows";
  // Plain http and the plain port on purpose: a phone that does not trust the authority yet could
  // not open the page over TLS without a warning.
  const std::string caUrl = "http://192.168.1.20:" + std::to_string(port) + "/.tamso/ca";
  ASSERT_EQ(on.value.networks.size(), 1u);
  EXPECT_EQ(on.value.networks[0].caUrl, caUrl);
  EXPECT_EQ(on.value.networks[0].caQrCode, qrCodeDataURL(caUrl).value());

  auto certificate = request(port, "GET", "/.tamso/ca.crt");
  EXPECT_EQ(certificate.status, 200);
  EXPECT_EQ(certificate.header("content-type"), "application/x-x509-ca-cert");
  EXPECT_EQ(certificate.body, authority->certificateDer) << "the certificate alone, never a key";
  EXPECT_EQ(certificate.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(certificate.header("cache-control"), "no-store");

  // In the phone's language when it is one of the eight, else in English.
  const std::pair<const char*, std::string_view> languages[] = {
      {"", "en"}, {"ja-JP,ja;q=0.9", "ja"}, {"de-DE,de;q=0.9,pl;q=0.5", "pl"}, {"zh-TW", "zh-Hant"}};
  // In the third case German is not offered, so Polish wins despite its lower weight. The
  // Taiwanese tag is mapped to traditional Chinese, and an empty header falls back to English.
  for (const auto& [accepted, language] : languages) {
    SCOPED_TRACE(accepted);
    auto page = request(port, "GET", "/.tamso/ca", {std::string("Accept-Language: ") + accepted});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-language"), language);
    EXPECT_EQ(page.header("vary"), "Accept-Language");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_TRUE(page.header("content-security-policy").starts_with("default-src 'none'; style-src 'sha256-"))
        << page.header("content-security-policy");
    EXPECT_NE(page.body.find("<html lang=\"" + std::string(language) + "\">"), std::string::npos);
    const Catalog& texts = catalogs().byLanguage[static_cast<size_t>(languageIndex(language))];
    EXPECT_NE(page.body.find(texts.at("caPage.download")), std::string::npos);
    std::string shown = page.body;  // as the page's text reads, without its line-break hints
    // After an erase the rest moves up, so the search goes on from the same position. The hint is
    // five characters long. Without this step the fingerprint, which may be broken up by hints,
    // would not be found as one piece.
    for (size_t at = shown.find("<wbr>"); at != std::string::npos; at = shown.find("<wbr>", at)) shown.erase(at, 5);
    EXPECT_NE(shown.find(authority->fingerprint), std::string::npos);
    EXPECT_NE(page.body.find(authority->name), std::string::npos) << "the name the phone lists it by";
    EXPECT_EQ(page.body.find("{{"), std::string::npos) << "a slot left unfilled";
  }
  auto head = request(port, "HEAD", "/.tamso/ca.crt");
  EXPECT_EQ(head.status, 200);
  // A HEAD answer has no body but must announce the size that a GET would deliver.
  EXPECT_EQ(head.header("content-length"), std::to_string(authority->certificateDer.size()));
  auto post = request(port, "POST", "/.tamso/ca", {"Content-Length: 0"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  // "/.tamso/other" is among them: only the certificate paths are special, and their neighbours
  // under the same prefix are treated like any dot path.
  for (size_t index : {0u, 3u, 4u}) {
    EXPECT_EQ(answerOf(request(port, "GET", targets[index])), before[index]) << targets[index];
  }

  auto off = manager.setHttps(false);
  EXPECT_EQ(off.value.caFingerprint, "");
  EXPECT_EQ(off.value.networks, oneNetwork(port, ""));
  // With HTTPS off again, the certificate paths too must answer exactly as before.
  for (size_t index = 0; index < targets.size(); ++index) {
    EXPECT_EQ(answerOf(request(port, "GET", targets[index])), before[index]) << targets[index];
  }
}

#ifndef _WIN32  // a TLS client: the curl command-line tool
// Read in binary mode so that the text can be compared byte for byte with a certificate. A file
// that cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The certificate that the TLS port hands out now, as PEM; empty when none came.
std::string servedCertificate(int64_t port) {
  // Verification is off because the question is which certificate is shown, not whether it is
  // trusted. The body is thrown away, and curl writes the certificate chain as PEM.
  auto shown = test::runTool({"curl", "--silent", "--insecure", "--max-time", "5", "--output", "/dev/null",
                              "--write-out", "%{certs}", "https://127.0.0.1:" + std::to_string(port) + "/"});
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
  size_t begin = shown.output.find("-----BEGIN CERTIFICATE-----");
  // Takes the first block of the chain, which is the server's own certificate, including the line
  // break at its end so that it can equal the file. If no block begins, the search from npos finds
  // nothing either, and the result is empty.
  size_t end = shown.output.find(kEnd, begin);
  return end == std::string::npos ? std::string() : shown.output.substr(begin, end + kEnd.size() - begin);
}

TEST_F(Manager, ACertificateNearItsEndIsRenewedWhileServing) {
  site_.write("index.html", "home");
  test::TempDir data;
  ServerManagerSetup withTls = setup();
  withTls.tlsFolder = data.path() / "tls";
  // Shortens the time between renewal checks, so that the test can see one within its polling
  // time.
  withTls.renewalCheck = 100ms;
  ServerManager manager(catalogs(), withTls);
  manager.setHttps(true);
  auto started = manager.Start(pathText(site_.path()));
  ASSERT_NE(started.value.httpsPort, 0);
  // The certificate before ageing; a renewed one must differ from it.
  const std::string first = servedCertificate(started.value.httpsPort);
  ASSERT_FALSE(first.empty());

  // As if the server had been running for 800 days: the certificate on disk, for this PC's very
  // names, now ends within the renewal margin.
  constexpr std::time_t k800Days = 800L * 24 * 60 * 60;
  // Only the file on disk is replaced here; the running server is not told. 800 days are
  // 69,120,000 seconds, taken off the current time so that the new certificate counts as issued
  // back then.
  auto aged = tls::ensureServerCertificate(withTls.tlsFolder, localServerNames(), std::time(nullptr) - k800Days);
  ASSERT_TRUE(aged);
  std::string served;
  // Up to 100 rounds with a pause of 100 ms, so about ten seconds plus the time curl takes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    served = servedCertificate(started.value.httpsPort);
    // It must be neither the first nor the aged certificate, and it must match the file. The last
    // condition keeps the loop from stopping before the port and the disk agree.
    bool renewed =
        served != first && served != aged->certificatePem && served == fileText(withTls.tlsFolder / "server.crt");
    if (renewed) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(served, first);
  EXPECT_NE(served, aged->certificatePem);
  EXPECT_EQ(served, fileText(withTls.tlsFolder / "server.crt"));
  EXPECT_EQ(overTls(withTls.tlsFolder, started.value.httpsPort, "/"), "200 home");
  // Renewal replaces the server's certificate but not the authority behind it, so phones that
  // already trust that authority need not install anything again.
  EXPECT_EQ(manager.State().caFingerprint, started.value.caFingerprint) << "the authority stays";
}
#endif

}  // namespace
}  // namespace tamso
