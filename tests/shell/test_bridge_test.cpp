/*
 * Checks the bridge through which a page reaches an App over loopback HTTP, at three levels: the
 * peer and token checks as plain functions, a TestBridge served inside the test process, and the
 * built program as a child process. The fixture joins one App, one bridge and one HttpServer
 * around a single token and port, and the tests send them raw requests, so they see the status,
 * headers and body a client would get. Calls go in as POST requests with a JSON array of
 * arguments, while events come back on a separate stream that must be open before the call that
 * causes them.
 */
#include "shell/test_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "http/listener.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Loaded on first use and kept for the whole run, so the returned reference outlives every
// fixture.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

TEST(BridgeChecks, PeersAndTokens) {
  const std::pair<const char*, bool> peers[] = {
      {"127.0.0.1", true},     {"127.8.9.10", true},       {"::1", true},      {"::ffff:127.0.0.1", true},
      {"192.168.1.20", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false}, {"0.0.0.0", false},
  };
  for (const auto& [peer, allowed] : peers) EXPECT_EQ(loopbackPeer(asio::ip::make_address(peer)), allowed) << peer;

  auto token = newBridgeToken();
  ASSERT_TRUE(token);
  // The program's test below relies on this length when it cuts the token out of the announced
  // line.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_NE(*token, *newBridgeToken());
  EXPECT_TRUE(tokenMatches(*token, *token));
  EXPECT_FALSE(tokenMatches(token->substr(1), *token));
  // Two empty strings are equal and must still not match, or a bridge with no token would accept
  // requests that carry none.
  EXPECT_FALSE(tokenMatches("", ""));
  std::string changed = *token;
  // Flips the lowest bit of the last character. The length and all the characters before it stay
  // the same, so a comparison that stops early would miss the change.
  changed.back() ^= 1;
  EXPECT_FALSE(tokenMatches(changed, *token));
}

// The bridge with a real App, served on a loopback port by the real HTTP engine.
class Bridge : public ::testing::Test {
 protected:
  Bridge()
      : data_("TAMSO_SERVER_DATA", (home_.path() / "data").c_str()),
        config_("AppData", (home_.path() / "config").c_str()) {
    site_.write("index.html", "home");
    page_.write("index.html", "<!doctype html><head><script type=\"module\" src=\"./assets/index.js\"></script>");
    page_.write("assets/index.js", "console.log('page')");
    ServerManagerSetup setup;
    // Port 0 lets the system choose a free port, which then starts the App's range: with 40000,
    // lastPort is 40005. The spare ports help when another process takes the first one in the
    // meantime.
    setup.firstPort = http::listenIPv4(0)->port;
    setup.lastPort = setup.firstPort + 5;
    // No networks are reported, so the state does not depend on the machine that runs the tests.
    setup.networks = [](int, std::string_view) { return std::vector<NetworkURL>{}; };
    app_.emplace(catalogs(), setup);
    auto listener = http::listenIPv4(0, http::Interfaces::kLoopback);
    port_ = listener->port;
    // The order of these steps is fixed: the listener gives the port that the bridge needs, the
    // bridge needs the App, and the App gets the bridge as its shell. The callback only counts, so
    // a QuitApp call leaves the server running and the test can go on asking.
    bridge_.emplace(*app_, pageFolder(page_.path()), token_, port_, [this] { ++quits_; });
    app_->startup(*bridge_);
    server_.emplace(*bridge_, http::ServerLimits{.write = std::chrono::hours(1)});
    // The serving loop keeps its thread until shutdown, so it gets one of its own. The listener is
    // moved into the lambda and out again, which is why the lambda is mutable.
    serving_ =
        std::thread([this, listener = std::move(*listener)]() mutable { (void)server_->serve(std::move(listener)); });
  }
  // The thread is joined last, after shutdown has told the server to stop, and before any member
  // is destroyed: destroying a std::thread that is still joinable ends the whole process, and this
  // one uses server_ and bridge_.
  ~Bridge() override {
    bridge_->close();
    app_->shutdown();
    server_->shutdown(std::chrono::seconds(1));
    bridge_->drainCalls();
    serving_.join();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  test::HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                       std::vector<std::string> headers = {}) {
    // An empty list stands for the valid host and token. A test that wants the token left out has
    // to pass at least one header, usually the host.
    if (headers.empty()) headers = {host(), "X-Tamso-Token: " + token_};
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : headers) raw += line + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    return test::exchangeRaw(port_, raw);
  }
  test::HttpReply call(std::string_view operation, const Json& arguments = Json::array()) {
    return send("POST", "/call/" + std::string(operation), arguments.dump());
  }

  // The order of the fields matters. home_ comes first because data_ and config_ are built from
  // its path, and app_, bridge_ and server_ are destroyed in reverse, each before the one it
  // refers to.
  test::TempDir home_;
  test::ScopedEnv data_;
  test::ScopedEnv config_;
  test::TempDir site_;
  test::TempDir page_;
  const std::string token_ = *newBridgeToken();
  int port_ = 0;
  // Atomic because the callback runs while the server handles a request, on another thread than
  // the test that reads the count.
  std::atomic<int> quits_{0};
  std::optional<App> app_;
  std::optional<TestBridge> bridge_;
  std::optional<http::HttpServer> server_;
  std::thread serving_;
};

TEST_F(Bridge, RefusesRequestsWithoutTheTokenOrWithAnotherHost) {
  const std::string withToken = "X-Tamso-Token: " + token_;
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/test/opened", {host()}},
      {"/test/opened", {host(), "X-Tamso-Token: " + token_.substr(1) + "0"}},
      {"/test/opened?token=wrong", {host()}},
      {"/test/opened", {"Host: localhost:" + std::to_string(port_), withToken}},
      {"/test/opened", {"Host: 127.0.0.1", withToken}},
      {"/test/opened", {"Host: evil.example", withToken}},
  };
  for (const auto& [target, headers] : cases) EXPECT_EQ(send("GET", target, {}, headers).status, 403) << headers[0];
  EXPECT_EQ(send("GET", "/test/opened?token=" + token_, {}, {host()}).status, 200);

  // The cookie serves the page's files, never a call: a site previewed on another port of
  // 127.0.0.1 is the same site to a browser, which would send the cookie along.
  const std::string cookie = "Cookie: a=b; tamso-token=" + token_;
  EXPECT_EQ(send("GET", "/assets/index.js", {}, {host(), cookie}).status, 200);
  EXPECT_EQ(send("GET", "/", {}, {host(), cookie}).status, 200);
  EXPECT_EQ(send("GET", "/test/opened", {}, {host(), cookie}).status, 403);
  EXPECT_EQ(send("POST", "/call/QuitApp", "[]", {host(), cookie}).status, 403);
  EXPECT_EQ(send("POST", "/open", R"("https://tamso-server.example/")", {host(), cookie}).status, 403);
  // The refused QuitApp did not reach the App.
  EXPECT_EQ(quits_, 0);
}

TEST_F(Bridge, ServesThePageWithTheBindingBeforeItsScript) {
  auto page = send("GET", "/?token=" + token_, {}, {host()});
  ASSERT_EQ(page.status, 200);
  size_t binding = page.body.find("window.tamso = ");
  ASSERT_NE(binding, std::string::npos);
  // A script that ran before the binding would find no window.tamso.
  EXPECT_LT(binding, page.body.find("src=\"./assets/index.js\""));
  // Looks for the token as a quoted JSON string, the form in which the script holds it.
  EXPECT_NE(page.body.find(Json(token_).dump()), std::string::npos);
  EXPECT_NE(page.header("set-cookie").find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'") << "no other page may frame it";
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(send("GET", "/assets/index.js").body, "console.log('page')");
  EXPECT_EQ(send("GET", "/assets/../../etc/passwd").status, 404);
}

TEST_F(Bridge, CallsAnswerTheResultOrOnlyTheErrorText) {
  // Nothing has changed yet, so the revision is 0; the first successful start makes it 1, as the
  // event test shows.
  auto state = call("GetState");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(Json::parse(state.body)["revision"], 0);

  auto failed = call("StartFolder", {(site_.path() / "missing").native()});
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"({"error":"error.folderOpen"})");
  EXPECT_EQ(call("StartFolder", {1}).status, 422);
  EXPECT_EQ(send("POST", "/call/GetState", "not json").status, 422);

  // Copying is limited to the state's own addresses.
  auto started = Json::parse(call("StartFolder", {site_.path().native()}).body);
  // A preview is running here, yet an address that is not in its state is refused with the same
  // error.
  EXPECT_EQ(Json::parse(call("CopyURL", {"https://elsewhere.example/"}).body)["error"], "error.copyStopped");
  // The array is spelled out because braces around a single value that is already Json may copy it
  // instead of wrapping it, depending on the compiler.
  EXPECT_EQ(call("CopyURL", Json::array({started["localUrl"]})).status, 200);
  EXPECT_EQ(Json::parse(send("GET", "/test/clipboard").body), started["localUrl"]);

  EXPECT_EQ(call("OpenPreview").status, 200);
  EXPECT_EQ(send("POST", "/open", R"("https://tamso-server.example/")").status, 204);
  EXPECT_EQ(send("GET", "/test/opened").body,
            Json::array({started["localUrl"], "https://tamso-server.example/"}).dump());
}

TEST_F(Bridge, ScriptsTheDialogs) {
  // Scripted answers are used up in the order they were posted: the path goes to PickFolder, the
  // error to ChooseMappingTarget. The number is neither a string nor an error object, so it is
  // refused and takes no place in the queue, and the last PickFolder finds nothing left.
  EXPECT_EQ(send("POST", "/test/dialog", Json(site_.path().native()).dump()).status, 204);
  EXPECT_EQ(send("POST", "/test/dialog", R"({"error": "no display"})").status, 204);
  EXPECT_EQ(send("POST", "/test/dialog", "42").status, 400);
  EXPECT_EQ(Json::parse(call("PickFolder").body), site_.path().native());
  EXPECT_EQ(call("ChooseMappingTarget", {false}).body, R"({"error":"no display"})");
  EXPECT_EQ(call("PickFolder").body, R"("")") << "nothing scripted: cancelled";
}

// Reads the event stream until `wanted` has arrived, or gives up after a few seconds.
class EventReader {
 public:
  EventReader(int port, const std::string& token) : socket_(context_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval limit{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request =
        "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    // A line that starts with a colon is a comment in an event stream. Once it has arrived the
    // stream is open, so a test that makes a call next does not lose the event.
    waitFor(": tamso");
  }
  // Searches everything received so far, so text split over two reads is found and text that came
  // earlier returns at once. Nothing is consumed: waiting twice for the same text does not wait
  // for a second event.
  bool waitFor(std::string_view wanted) {
    while (received_.find(wanted) == std::string::npos) {
      std::array<char, 4096> piece{};
      boost::system::error_code error;
      size_t read = socket_.read_some(asio::buffer(piece), error);
      if (error) return false;
      received_.append(piece.data(), read);
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  asio::io_context context_;
  asio::ip::tcp::socket socket_;
  std::string received_;
};

TEST_F(Bridge, StreamsEventsAndDropsAndFallsSilentOnceQuitting) {
  EventReader events(port_, token_);
  call("StartFolder", {site_.path().native()});
  EXPECT_TRUE(events.waitFor(R"({"name":"server:state","data":{"revision":1,"running":true)"));
  EXPECT_EQ(send("POST", "/test/drop", R"(["/a b/site"])").status, 204);
  EXPECT_TRUE(events.waitFor(R"(data: {"name":"drop","data":["/a b/site"]})"));

  EXPECT_EQ(call("QuitApp").status, 200);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(call("StartFolder", {site_.path().native()}).body, R"({"error":"error.quitting"})");
  call("RefreshNetworks");
  send("POST", "/test/drop", "[]");
  // The stream outlives QuitApp, and dropped paths still arrive on it.
  EXPECT_TRUE(events.waitFor(R"({"name":"drop","data":[]})"));
  EXPECT_EQ(events.received().find("revision\":1,\"running\":true", events.received().find("\"drop\",\"data\":[]")),
            std::string::npos);
}

// The executable itself: it announces its address, answers, and ends when its input closes.
TEST(BridgeProgram, AnnouncesItselfAndEndsWithItsInput) {
  test::TempDir home;
  test::ScopedEnv data("TAMSO_SERVER_DATA", home.path().c_str());
  test::ScopedEnv config("AppData", home.path().c_str());
  // With port 0 the system chooses, so the announced line is the only place to learn the port.
  test::ScopedEnv port("TAMSO_BRIDGE_PORT", "0");
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  // The child inherits the variables set above. If the program cannot be started, the child leaves
  // at once with 127 and runs no more test code; its end of the output pipe closes, and fgets
  // below returns null instead of waiting.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    // Our own copy of the input's write end would keep the input open forever.
    ::close(input[1]);
    ::close(output[0]);
    ::execl(TAMSO_BRIDGE_BINARY, TAMSO_BRIDGE_BINARY, nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // The stream takes over the descriptor, so the fclose at the end closes both.
  FILE* announced = ::fdopen(output[0], "r");
  std::array<char, 256> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), announced), nullptr);
  std::string text(line.data());
  const std::string prefix = "bridge http://127.0.0.1:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // stoi stops at the slash after the port: "40123/?token=" gives 40123.
  int bridgePort = std::stoi(text.substr(prefix.size()));
  std::string token = text.substr(text.find("?token=") + 7, 64);
  auto state = test::exchangeRaw(
      bridgePort, "POST /call/GetState HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridgePort) +
                      "\r\nX-Tamso-Token: " + token + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  EXPECT_EQ(state.status, 200);
  ::close(input[1]);
  // The parent held the last write end of the input, so closing it is what the child sees as end
  // of input. waitpid then blocks until the child is gone, and death by a signal fails the check
  // just as a status other than 0 does.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::fclose(announced);
}

}  // namespace
}  // namespace tamso
