/*
 * Follows live reload from a saved file to the event that an open page receives. Most tests start
 * a whole server manager on a temporary site and listen through a small event stream client, while
 * the proxy and vanished phone tests put the live reload handler straight onto a loopback server.
 * Pages must gain a script tag just before the closing body tag, and other answers must pass
 * unchanged. The remaining tests cover the choice of event for a set of changed paths, the limit
 * on streams for each client and how places on it come free again.
 */
#include "preview/live_reload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <thread>

#include "http/exchange.hpp"
#include "http/listener.hpp"
#include "http/reverse_proxy.hpp"
#include "platform/path_text.hpp"
#include "preview/server_manager.hpp"
#include "support/loopback.hpp"
#ifndef _WIN32
#include "support/network_namespace.hpp"
#endif
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::request;

const std::string kScript = R"(<script src="/.tamso/live-reload.js" async></script>)";
const std::string kPage =
    "<!doctype html><html><head><link rel=stylesheet href=/css/site.css></head><body>home</body></html>";
const std::string kPageWithScript =
    "<!doctype html><html><head><link rel=stylesheet href=/css/site.css></head><body>home" + kScript + "</body></html>";

const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// Port 0 lets the system choose a free port, which is then handed to the manager as the start of
// its range. The ports after it leave room in case that one is taken in the meantime. The stubbed
// network list keeps the machine's own interfaces out of the results.
ServerManagerSetup loopbackSetup() {
  ServerManagerSetup setup;
  setup.firstPort = http::listenIPv4(0)->port;
  setup.lastPort = setup.firstPort + 5;
  setup.networks = [](int, std::string_view) { return std::vector<NetworkURL>{}; };
  return setup;
}

// A page listening on the event stream, as EventSource does, over a plain socket.
class EventClient {
 public:
  explicit EventClient(int port) : EventClient(test::connectTo(port), "127.0.0.1") {}
  // Over a connection made elsewhere (from another machine's address).
  EventClient(NativeSocket socket, std::string_view host) : socket_(socket) {
    // Only the request is sent here. The answer's headers stay unread until the first wait, which
    // skips them on its way to the text it looks for.
    test::sendSome(socket_.get(), "GET /.tamso/live-reload HTTP/1.1\r\nHost: " + std::string(host) +
                                      "\r\nAccept: text/event-stream\r\n\r\n");
  }

  // Reads until what arrived holds `text`; whether it did within `limit`.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 3000ms) {
    // The limit covers the whole wait: the time left is worked out again before each read, so a
    // trickle of other data cannot stretch it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::array<char, 4096> piece{};
      long got = test::receiveWithin(socket_.get(), piece, left);
      // A negative count ends the wait without marking the stream as closed. Only a count of zero,
      // the other side's orderly end, does that.
      if (got < 0) return false;
      if (got == 0) {
        closed_ = true;
        return false;
      }
      received_.append(piece.data(), static_cast<size_t>(got));
    }
    // Drops everything up to the end of the match, so the next wait can succeed only on something
    // later. After a failed wait the text is kept.
    received_.erase(0, received_.find(text) + text.size());
    return true;
  }
  // Becomes true only when a wait has read the end of the stream, so a wait has to come first.
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  // Owns the connection, so destroying the client closes it, as shutting a browser tab would.
  UniqueSocket socket_;
  std::string received_;
  bool closed_ = false;
};

class LiveReload : public ::testing::Test {
 protected:
  LiveReload() : manager_(catalogs(), loopbackSetup()) {
    site_.write("index.html", kPage);
    site_.write("css/site.css", "h1{color:red}");
    site_.write("app.js", "console.log(1)");
  }
  // Can be called again with the other setting while the project is running. The port returned is
  // the one the manager chose.
  int start(bool liveReload) {
    auto started = manager_.StartProject(pathText(site_.path()), {.mode = "static", .liveReload = liveReload});
    EXPECT_FALSE(started.error);
    return static_cast<int>(started.value.port);
  }

  test::TempDir site_;
  ServerManager manager_;
};

TEST_F(LiveReload, PagesTakeTheScriptAndEverythingElseIsAsItWas) {
  int port = start(true);
  auto page = request(port, "GET", "/");
  EXPECT_EQ(page.body, kPageWithScript);
  EXPECT_EQ(page.header("content-length"), std::to_string(kPageWithScript.size()));
  EXPECT_FALSE(page.has("accept-ranges"));
  auto head = request(port, "HEAD", "/index.html");
  // A HEAD answer has no body but must promise the same length as GET, script included.
  EXPECT_EQ(head.header("content-length"), std::to_string(kPageWithScript.size()));
  EXPECT_EQ(request(port, "GET", "/", {"Range: bytes=0-9"}).body, kPageWithScript) << "a page is sent whole";
  EXPECT_EQ(request(port, "GET", "/css/site.css").body, "h1{color:red}");
  EXPECT_EQ(request(port, "GET", "/css/site.css", {"Range: bytes=0-1"}).body, "h1");
  auto script = request(port, "GET", std::string(kLiveReloadScriptPath));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("new EventSource('/.tamso/live-reload')"), std::string::npos);
  EXPECT_EQ(request(port, "HEAD", std::string(kLiveReloadScriptPath)).header("content-type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(request(port, "POST", std::string(kLiveReloadEventsPath), {"Content-Length: 0"}).status, 405);
  EXPECT_EQ(request(port, "GET", "/.tamso/other").status, 404);

  // Off, the answers are the file's bytes with the file server's own fields, nothing more.
  start(false);
  // The port of the first start is used again and the result of the second is dropped, so this
  // relies on a restart keeping its port.
  auto plain = request(port, "GET", "/");
  EXPECT_EQ(plain.body, kPage);
  // The whole list of names is compared, so a field too many fails as surely as one missing.
  std::vector<std::string> fields;
  for (const auto& [name, value] : plain.headers) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"accept-ranges", "cache-control", "connection", "content-length",
                                              "content-type", "date", "last-modified", "x-content-type-options"}));
  EXPECT_EQ(plain.header("content-length"), std::to_string(kPage.size()));
  EXPECT_EQ(request(port, "GET", std::string(kLiveReloadScriptPath)).status, 404) << "no reserved path when off";
}

TEST_F(LiveReload, AStyleSheetIsSwappedAnythingElseReloadsAndAStopEndsTheStream) {
  if (test::underWine()) GTEST_SKIP() << "Wine's watch of a tree misses the folders that existed before it";
  int port = start(true);
  EventClient page(port);
  // Waits for the greeting before saving anything, so the stream is known to be open when the
  // change happens. A line that starts with a colon is a comment in an event stream, and a
  // browser's EventSource ignores it.
  ASSERT_TRUE(page.waitFor(": live reload\n\n"));

  auto saved = std::chrono::steady_clock::now();
  site_.write("css/site.css", "h1{color:blue}");
  // Numbered, so that a page that hears an event twice (its own stream and another page's
  // relay) acts once.
  ASSERT_TRUE(page.waitFor("-1\nevent: css\ndata: [\"/css/site.css\"]\n\n"));
  auto took = std::chrono::steady_clock::now() - saved;
  std::cout << "save to event: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // Two saves in quick succession are expected to end in one event. A page that reloads fetches
  // its sheets anyway, so the sheet needs no event of its own.
  site_.write("index.html", kPage + " ");
  site_.write("css/site.css", "h1{color:green}");
  ASSERT_TRUE(page.waitFor("-2\nevent: reload\ndata: {}\n\n")) << "a page and a sheet together reload";
  site_.write("node_modules/lib/index.js", "x");
  EXPECT_FALSE(page.waitFor("event:", 400ms)) << "dependencies are not watched";

  auto stopping = std::chrono::steady_clock::now();
  manager_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms) << "an open stream does not hold the stop";
  // This wait is also what reads the end of the stream. Without it, closed() below would still be
  // false.
  EXPECT_FALSE(page.waitFor("event:", 1000ms));
  EXPECT_TRUE(page.closed());
}

TEST_F(LiveReload, APageThatLeftGivesUpItsPlaceAtOnce) {
  int port = start(true);
  std::vector<std::unique_ptr<EventClient>> pages;
  // All these connections come from the loopback address, so they count as one client and use up
  // its share.
  for (size_t i = 0; i < LiveReloadHandler::kMaxStreamsPerClient; ++i) {
    pages.push_back(std::make_unique<EventClient>(port));
    ASSERT_TRUE(pages.back()->waitFor(": live reload\n\n"));
  }
  auto refused = request(port, "GET", std::string(kLiveReloadEventsPath));
  EXPECT_EQ(refused.status, 503) << "one device may not take every place";
  EXPECT_EQ(refused.header("connection"), "close");
  // Pages closed (a reload, a tab shut) free their places long before any heartbeat is due.
  pages.clear();
  bool reconnected = false;
  for (int attempt = 0; attempt < 20 && !reconnected; ++attempt) {
    std::this_thread::sleep_for(100ms);
    // The client is a temporary and closes at the end of the statement, so a try does not keep a
    // place from the next one. Retries are needed because the server learns of the closed pages a
    // little later.
    reconnected = EventClient(port).waitFor(": live reload\n\n");
  }
  EXPECT_TRUE(reconnected);
}

// A folder with more folders than are watched says so, instead of some saves going unseen.
TEST_F(LiveReload, AFolderWatchedInPartSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: inotify needs a watch per folder, where one Windows watch covers a tree";
#endif
  start(true);
  EXPECT_TRUE(manager_.State().diagnostics.empty());
  // Counting from zero up to and including the limit makes one folder more than may be watched,
  // even before the parent folders are counted.
  for (size_t i = 0; i <= FileWatcher::kWatchLimit; ++i) fs::create_directories(site_.path() / "d" / std::to_string(i));
  start(true);
  EXPECT_EQ(manager_.State().diagnostics, std::vector<std::string>{"server.liveReloadPartial"});
  start(false);
  EXPECT_TRUE(manager_.State().diagnostics.empty()) << "nothing is watched with live reload off";
}

TEST(ReloadEvent, NamesStyleSheetsByTheirUrlPathsAndLeavesOutWhatNoPageShows) {
  // Each source pairs a folder with the URL prefix it is served under: styles/b.CSS in the shared
  // folder becomes /lib/b.CSS. No prefix at all marks a folder whose URLs cannot be worked out
  // from its paths.
  const std::vector<ReloadSource> sources{
      {"/srv/site", ""}, {"/srv/shared/styles", "/lib"}, {"/srv/node-app", std::nullopt}};
  const std::string reload = "event: reload\ndata: {}\n\n";
  auto css = [](std::string paths) { return "event: css\ndata: [" + paths + "]\n\n"; };
  // Names that never reach a page are dropped first, so a swap file beside a.css still gives a css
  // event, and alone gives none. What is left must be all style sheets, or the page reloads. A
  // sheet outside every source has no URL to name and reloads too, as does a change without any
  // paths but with its flag set.
  const std::pair<FileChanges, std::optional<std::string>> cases[] = {
      {{{"/srv/site/css/a.css", "/srv/shared/styles/b.CSS"}}, css(R"("/css/a.css","/lib/b.CSS")")},
      {{{"/srv/site/css/my style.css"}}, css(R"("/css/my style.css")")},
      {{{"/srv/site/css/a.css", "/srv/site/index.html"}}, reload},
      {{{"/elsewhere/x.css"}}, reload},
      {{{}, true}, reload},
      {{{"/srv/site/.index.html.swp", "/srv/site/.env", "/srv/site/index.html~", "/srv/site/#index.html#",
         "/srv/site/index.html.bak", "/srv/site/a.ORIG", "/srv/site/x.tmp", "/srv/site/a.crswap",
         "/srv/site/css/4913"}},
       std::nullopt},
      {{{"/srv/site/.index.html.swp", "/srv/site/css/a.css"}}, css(R"("/css/a.css")")},
      {{{"/srv/site/css/4913", "/srv/site/css/a.css"}}, css(R"("/css/a.css")")},
      // A back end's style sheets have URLs of its own choosing: the page refreshes all of its.
      {{{"/srv/node-app/public/site.css"}}, css("")},
      {{{"/srv/node-app/views/index.ejs"}}, reload},
  };
  for (const auto& [changes, expected] : cases) {
    SCOPED_TRACE(changes.paths.empty() ? "everything" : pathText(changes.paths.front()));
    EXPECT_EQ(reloadEvent(changes, sources), expected);
  }
}

// A back end's answers of every kind, to see which the proxy puts the script into.
class BackEnd : public http::Handler {
 public:
  // The path picks the kind of answer. Those with a fixed body are sent in one go, and any path
  // without one falls through to the streamed answer at the end.
  boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
    auto& response = exchange.response();
    std::string_view path = exchange.target()->path;
    response.set(http::Field::content_type, path == "/style" ? "text/css" : "text/html; charset=utf-8");
    std::string_view body;
    if (path == "/whole") {
      response.set(http::Field::etag, "\"v1\"");
      body = "<body>whole</body>";
    } else if (path == "/gzip") {
      // The body is plain text under a false label, with a closing tag in it. If the label were
      // ignored, the script would show up in the answer.
      response.set(http::Field::content_encoding, "gzip");
      body = "not really gzip</body>";
    } else if (path == "/range") {
      // A part of a page has byte positions that an added script would make wrong, so it has to
      // pass unchanged.
      response.result(http::Status::partial_content);
      response.set(http::Field::content_range, "bytes 0-5/100");
      body = "<body>";
    } else if (path == "/style") {
      body = "body{}";
    }
    if (!body.empty()) {
      co_await exchange.send(body);
      co_return;
    }
    // Streamed in pieces that cut the closing tag, with no length: chunked.
    for (std::string_view piece : {"<body>stream</bo", "dy>"}) {
      // The pause makes it likely that the pieces arrive apart, so the proxy has to recognise a
      // tag of which it has seen only "</bo".
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
      bool sent = co_await exchange.write(boost::asio::buffer(piece));
      // A failed write means that nobody is receiving any more, so the answer is left without its
      // ending.
      if (!sent) co_return;
    }
    co_await exchange.finish();
  }
};

// Lets the live reload handler wrap a back end on a given port. It keeps nothing but the port, so
// closing it has nothing to do.
class Proxied final : public http::ManagedHandler {
 public:
  explicit Proxied(int port) : port_(port) {}
  boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
    co_await http::forwardRequest(exchange, port_);
  }
  void close() override {}

 private:
  int port_;
};

TEST(LiveReloadProxy, HtmlAnswersOfABackEndTakeTheScriptWhereTheyCan) {
  // Each object here is used by one declared after it. Destruction runs backwards, so the front
  // server stops first and the back end goes last.
  BackEnd backEnd;
  test::LoopbackServer upstream(backEnd);
  test::TempDir project;
  LiveReloadHandler live(std::make_shared<Proxied>(upstream.port()), {{project.path(), ""}});
  test::LoopbackServer front(live);

  auto whole = request(front.port(), "GET", "/whole");
  EXPECT_EQ(whole.body, "<body>whole" + kScript + "</body>");
  EXPECT_EQ(whole.header("content-length"), std::to_string(whole.body.size())) << "the length grows with the script";
  EXPECT_FALSE(whole.has("etag")) << "the tag named other bytes";
  EXPECT_EQ(request(front.port(), "HEAD", "/whole").header("content-length"), std::to_string(whole.body.size()));
  EXPECT_EQ(request(front.port(), "POST", "/whole", {"Content-Length: 0"}).body,
            R"(<body>whole<script src="/.tamso/live-reload.js" data-after-post async></script></body>)")
      << "a form's answer is fetched again, not posted again";
  auto streamed = request(front.port(), "GET", "/stream");
  EXPECT_EQ(streamed.body, "<body>stream" + kScript + "</body>");
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_EQ(request(front.port(), "GET", "/gzip").body, "not really gzip</body>");
  EXPECT_EQ(request(front.port(), "GET", "/range").body, "<body>");
  EXPECT_EQ(request(front.port(), "GET", "/style").body, "body{}");
  live.close();
}

#ifndef _WIN32  // network namespaces, to take a phone's link down
// A phone that left the network says nothing: its streams are found out once what they were
// sent goes unacknowledged, and their places come free for its return.
TEST(LiveReloadStreams, APhoneThatVanishedGivesUpItsPlaces) {
  test::Namespace phone("lr");
  TAMSO_REQUIRE_NAMESPACE(phone);
  ASSERT_TRUE(phone.linkToHost("10.213.11.1/30", "10.213.11.2/30"));

  test::TempDir project;
  // Port 0 is never contacted, because this test asks only for the event stream, which the live
  // reload handler answers itself.
  LiveReloadHandler live(std::make_shared<Proxied>(0), {{project.path(), ""}});
  http::ServerLimits limits;
  // Set short so that the wait further down can be short as well.
  limits.vanishedClient = 300ms;
  test::LoopbackServer server(live, limits);
  auto openStream = [&] {
    return std::make_unique<EventClient>(phone.connect("10.213.11.1", server.port()), "10.213.11.1");
  };
  std::vector<std::unique_ptr<EventClient>> streams;
  // The veth link may take a moment to carry traffic after it comes up.
  for (int attempt = 0; attempt < 50 && streams.empty(); ++attempt) {
    auto first = openStream();
    if (first->waitFor(": live reload\n\n", 200ms)) streams.push_back(std::move(first));
  }
  ASSERT_EQ(streams.size(), 1u);
  while (streams.size() < LiveReloadHandler::kMaxStreamsPerClient) {
    streams.push_back(openStream());
    ASSERT_TRUE(streams.back()->waitFor(": live reload\n\n"));
  }
  // Shows that the limit is reached. Otherwise the success at the end would prove nothing about
  // places coming free.
  EXPECT_FALSE(openStream()->waitFor(": live reload\n\n")) << "every place of this phone is taken";

  // With the link down no closing message can reach the server, unlike when a page is shut. Only
  // the missing acknowledgement can give the loss away.
  ASSERT_TRUE(phone.ip({"link", "set", "eth0", "down"}));
  live.broadcast("event: reload\ndata: {}\n\n");  // sent, and never acknowledged
  // Five times the limit of 300 ms, and spent before the link returns. The phone's sockets are
  // still open, so with an earlier return a repeated send could be acknowledged and the old
  // streams would live on.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(phone.ip({"link", "set", "eth0", "up"}));
  bool back = false;
  for (int attempt = 0; attempt < 50 && !back; ++attempt) back = openStream()->waitFor(": live reload\n\n", 200ms);
  EXPECT_TRUE(back) << "the vanished streams still hold the phone's places";
  live.close();
}
#endif

}  // namespace
}  // namespace tamso
