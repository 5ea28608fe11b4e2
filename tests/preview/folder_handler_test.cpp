/*
 * Exercises the serving of a local folder over real loopback connections, from plain pages to
 * files and folders that change under a running server. The fixture opens the test's folder as a
 * confined root, wraps it in a handler, puts that into a switch and starts a server on the switch.
 * Requests thus pass through server, switch and handler in turn, and tests can edit the folder,
 * close the handler or swap it at any point. Tests on links, pipes and open descriptors are left
 * out on Windows, and several others depend on timing, so their waits are part of what they check.
 */
#include "preview/folder_handler.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using test::request;

// Loaded once and kept for the whole run, so the localizer and the expectations read the same
// texts. The result is dereferenced unchecked: the catalogs must load for any test here to run.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// A switch holding a folder handler on a folder the test fills, served over loopback.
class StaticSite : public ::testing::Test {
 protected:
  StaticSite() : locale_(catalogs()) {}
  // May be called again within a test to serve with other settings: the new handler replaces the
  // old one in the switch, and the server is built anew. Tests therefore ask port() afresh for
  // each request instead of keeping the number. A failed assertion in here leaves only this
  // helper, not the test that called it.
  void serve(MissingPages missing = {}) {
    auto root = ConfinedDir::open(site_.path());
    ASSERT_TRUE(root);
    handler_ = std::make_shared<FolderHandler>(site_.path(), std::move(*root), locale_, std::move(missing));
    switch_.replace(handler_);
    server_.emplace(switch_);
  }
  // Valid only after the server has been started, since the optional is read unchecked.
  int port() { return server_->port(); }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // server goes before the switch and handler it was built on, and the temporary folder goes last.
  test::TempDir site_;
  Localizer locale_;
  std::shared_ptr<FolderHandler> handler_;
  SwitchHandler switch_;
  std::optional<test::LoopbackServer> server_;
};

TEST_F(StaticSite, ServesTheIndexPageWithPreviewHeaders) {
  site_.write("index.html", "<!doctype html><p>home</p>");
  serve();
  auto reply = request(port(), "GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<!doctype html><p>home</p>");
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(reply.header("last-modified").empty());
}

TEST_F(StaticSite, RefusesUnsafePathsBeforeTouchingTheFolder) {
  // These files really exist, so a 404 below comes from the name being refused and not from the
  // file being absent. index.PHP and Node_Modules show that the rules ignore letter case.
  for (const char* name :
       {".env", "a/.git/config", "index.PHP", "backup.sql", "server.key", "app.py", "Node_Modules/x.js"}) {
    site_.write(name, "secret");
  }
#ifndef _WIN32
  // A name only Linux can hold in a folder; on Windows it is the system's own file.
  site_.write("C:/Windows/win.ini", "secret");
#endif
  site_.write("index.html", "home");
  serve();
  // Some targets hide their meaning in percent escapes: %5C is a backslash, %00 a null byte and
  // %2e%2e is "..". Even /./index.html is refused, although tidying the path would lead to an
  // existing page. Each refusal gives the same plain answer, so it does not tell which rule was
  // met.
  for (const char* target :
       {"/.env", "/a/.git/config", "/./index.html", "/Node_Modules/x.js", "/index.PHP", "/backup.sql", "/server.key",
        "/app.py", "/C:/Windows/win.ini", "/a%5Cb", "/index.html%00", "/%2e%2e/etc/passwd", "/a/..%2f..%2fx"}) {
    auto reply = request(port(), "GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << target;
  }
}

TEST_F(StaticSite, IndexNamesRedirectsAndMissingIndex) {
  // With no index.html at the top, top.htm has to take its place.
  site_.write("top.htm", "top");
  site_.write("docs/readme.txt", "docs");
  site_.makeDir("empty");
  site_.makeDir("dir/index.html");
  serve();
  EXPECT_EQ(request(port(), "GET", "/").body, "top");
  auto redirect = request(port(), "GET", "/docs");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/docs/");
  EXPECT_EQ(request(port(), "GET", "/docs?x=1").header("location"), "/docs/?x=1");
  // Asked once before the folder exists and again after it is made, with no restart between: the
  // folder is looked up while serving, not listed at the start.
  EXPECT_EQ(request(port(), "GET", "/a%20b").status, 404);
  site_.makeDir("a b");
  // The redirect keeps the escapes as they were sent. Decoding them would put a bare space into
  // the location and turn %41 in the query into A.
  EXPECT_EQ(request(port(), "GET", "/a%20b?q=%41").header("location"), "/a%20b/?q=%41");
  auto noIndex = request(port(), "GET", "/empty/");
  EXPECT_EQ(noIndex.status, 404);
  EXPECT_EQ(noIndex.body, locale_.text("warning.index") + "\n");
  EXPECT_EQ(request(port(), "GET", "/dir/").status, 404) << "a folder named index.html is no index page";
}

TEST_F(StaticSite, MethodsOtherThanGetAndHeadAreRefusedInTheCurrentLanguage) {
  site_.write("index.html", "home");
  serve();
  auto post = request(port(), "POST", "/", {"Content-Length: 0"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  // No language has been set yet, so the first catalog's text is expected.
  EXPECT_EQ(post.body, catalogs().byLanguage[0].at("http.previewOnly") + "\n");
  // The handler was built before this change, yet its next answer uses the second catalog: texts
  // are looked up for each answer.
  locale_.set("ja");
  EXPECT_EQ(request(port(), "POST", "/", {"Content-Length: 0"}).body,
            catalogs().byLanguage[1].at("http.previewOnly") + "\n");
  EXPECT_EQ(request(port(), "get", "/").status, 405) << "methods are case-sensitive";
}

TEST_F(StaticSite, LinksLeavingTheFolderAndSpecialFilesAreNotFound) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: Wine makes no symbolic links, and Windows has no FIFOs";
#else
  test::TempDir outside;
  outside.write("secret.txt", "secret");
  fs::create_symlink(outside.path() / "secret.txt", site_.path() / "out.txt");
  site_.write("real.txt", "real");
  // A relative link that stays within the folder is followed, unlike the one above.
  fs::create_symlink("real.txt", site_.path() / "in.txt");
  // Opening a FIFO for reading normally waits until something opens it for writing. The 404
  // expected below therefore also shows that such a file does not hang the request.
  ASSERT_EQ(::mkfifo((site_.path() / "pipe.txt").c_str(), 0600), 0);
  serve();
  EXPECT_EQ(request(port(), "GET", "/out.txt").status, 404);
  EXPECT_EQ(request(port(), "GET", "/in.txt").body, "real");
  EXPECT_EQ(request(port(), "GET", "/pipe.txt").status, 404);
#endif
}

// Small files stay open for a moment after their answer. Edits still show at the next request,
// and a link out swapped in for such a file is refused at once, however the swaps and the
// requests interleave.
TEST_F(StaticSite, AFileKeptOpenShowsEditsAndNeverLeadsOut) {
  site_.write("page.txt", "one");
  serve();
  EXPECT_EQ(request(port(), "GET", "/page.txt").body, "one");
  // The new text has 21 bytes against 3 before, so an answer that relied on the old size would
  // arrive cut short.
  site_.write("page.txt", "two, written in place");
  EXPECT_EQ(request(port(), "GET", "/page.txt").body, "two, written in place");
  site_.write("next.txt", "three");
  // A rename puts a different file under the same name. A handle kept from before would still read
  // the old one, so the name has to be looked at again.
  fs::rename(site_.path() / "next.txt", site_.path() / "page.txt");
  EXPECT_EQ(request(port(), "GET", "/page.txt").body, "three");
#ifndef _WIN32  // Wine makes no links
  test::TempDir outside;
  outside.write("secret.txt", "secret");
  std::atomic<bool> done{false};
  // Both forms are prepared as "spare" and renamed over the page, so the page's name never goes
  // missing during the swaps. The link has already been moved away when "inside" is written, so
  // that write makes a new file and does not go through the link to the secret.
  std::thread swapper([&] {
    fs::path page = site_.path() / "page.txt";
    fs::path spare = site_.path() / "spare";
    while (!done) {
      fs::create_symlink(outside.path() / "secret.txt", spare);
      fs::rename(spare, page);
      site_.write("spare", "inside");
      fs::rename(spare, page);
    }
  });
  int served = 0;
  // A refusal is a right answer while the link is in place, so only the secret text counts as a
  // failure. The checks in this loop must not leave the test early: destroying a thread that has
  // not been joined ends the whole program.
  for (int i = 0; i < 300; ++i) {
    auto reply = request(port(), "GET", "/page.txt");
    EXPECT_NE(reply.body, "secret");
    served += reply.status == 200 ? 1 : 0;
  }
  // Has to come before the join, since the swapper loops until it sees this.
  done = true;
  swapper.join();
  EXPECT_GT(served, 0) << "the file was served between the swaps";
#endif
  fs::remove(site_.path() / "page.txt");
  EXPECT_EQ(request(port(), "GET", "/page.txt").status, 404);
}

#ifndef _WIN32  // Linux only: Windows refuses to shorten a file that is open, as it is while sent
// A file that shrinks while it is sent leaves its answer short: the connection closes at once
// instead of leaving the client waiting for the rest of a kept-alive answer, whether the file
// now ends before what was sent or ahead of it, where a send meets its end while the client reads.
TEST_F(StaticSite, AFileThatShrinksWhileSentEndsItsConnection) {
  const std::string big(32 << 20, 'x');  // more than the socket buffers hold
  // The first size lies behind what has already been sent. The second, 24 MiB of 32, lies ahead of
  // it, because the client has read at most 4096 bytes and the rest soon fills the socket buffers.
  for (size_t shrunk : {size_t{0}, size_t{24} << 20}) {
    site_.write("big.bin", big);
    // The second round reuses the running server and only writes the file anew at full size.
    if (!handler_) serve();
    NativeSocket client = test::connectTo(port());
    // No "Connection: close" is sent, and HTTP/1.1 keeps connections open by default. An end to
    // this one is therefore the server's decision.
    std::string ask = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::array<char, 4096> first{};
    // One read proves that the answer has begun, with its full length already promised, before the
    // file is cut.
    ssize_t got = ::recv(client, first.data(), first.size(), 0);
    ASSERT_GT(got, 0);
    fs::resize_file(site_.path() / "big.bin", shrunk);
    auto [rest, closed] = test::readUntilClosed(client, std::chrono::seconds(5));
    ::close(client);
    EXPECT_TRUE(closed) << "the short answer ended its connection, file cut to " << shrunk;
    std::string answer = std::string(first.data(), static_cast<size_t>(got)) + rest;
    // The body starts four bytes after the start of the blank line that ends the headers.
    size_t body = answer.size() - (answer.find("\r\n\r\n") + 4);
    EXPECT_LT(body, big.size());
    // Cut to nothing, the file still yields whatever was already on its way, an amount that
    // varies. An exact count can be expected only for the larger size.
    if (shrunk > 0) {
      EXPECT_EQ(body, shrunk) << "every byte the file still has arrived";
    }
  }
}
#endif

// A file kept open is closed when its time is up, even if nobody asks for it again, so a
// deleted one frees its space.
TEST_F(StaticSite, AKeptFileIsClosedWhenItsTimeIsUp) {
  site_.write("page.txt", "one");
  serve();
  EXPECT_EQ(request(port(), "GET", "/page.txt").body, "one");
  fs::remove(site_.path() / "page.txt");
  std::this_thread::sleep_for(OpenFiles::kHold + std::chrono::milliseconds(1100));
  EXPECT_TRUE(handler_->folderPresent());  // what the page's polling does
#ifndef _WIN32
  // The server runs in this process, so its open files are listed here too. Linux adds a mark to
  // the name of a deleted file, hence the search for part of the name. The error code keeps a
  // descriptor that closes between listing and reading from throwing.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    auto target = fs::read_symlink(fd.path(), unreadable);
    EXPECT_EQ(target.string().find("page.txt"), std::string::npos) << target;
  }
#endif
}

TEST_F(StaticSite, RangesConditionalsAndHead) {
  std::string content;
  // The alphabet repeats, so a piece of the body shows where it came from: offsets 10 and 11 hold
  // "kl", which the second part of the multipart answer below must contain.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  site_.write("data.txt", content);
  serve();
  // Both ends of a range are included, so 0-9 means ten bytes.
  auto first10 = request(port(), "GET", "/data.txt", {"Range: bytes=0-9"});
  EXPECT_EQ(first10.status, 206);
  EXPECT_EQ(first10.body, content.substr(0, 10));
  EXPECT_EQ(first10.header("content-range"), "bytes 0-9/1000");

  auto head = request(port(), "HEAD", "/data.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());

  // A range that starts past the end cannot be met. The answer names the real size, so that the
  // client can ask again.
  auto bad = request(port(), "GET", "/data.txt", {"Range: bytes=5000-"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("content-range"), "bytes */1000");
  EXPECT_FALSE(bad.has("cache-control"));

  auto multi = request(port(), "GET", "/data.txt", {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("content-type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-11/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nkl"),
            std::string::npos);
  // The length has to count the boundaries and the headers of each part, not just the four bytes
  // asked for.
  EXPECT_EQ(std::to_string(multi.body.size()), multi.header("content-length"));

  // The server's own date is sent back in the conditions below, so they match whenever the test
  // runs.
  std::string modified = request(port(), "GET", "/data.txt").header("last-modified");
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-Modified-Since: " + modified}).status, 304);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}).status, 200);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}).status, 412);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-Match: \"x\""}).status, 412);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-Match: *"}).status, 200);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-None-Match: *"}).status, 304);
  // If-Match wins over If-Unmodified-Since; If-None-Match over If-Modified-Since.
  EXPECT_EQ(
      request(port(), "GET", "/data.txt", {"If-Match: *", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}).status,
      200);
  // The date alone would give 304. The tag that does not match decides, and the file is sent.
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"If-None-Match: \"x\"", "If-Modified-Since: " + modified}).status,
            200);
  // If-Range: a matching date keeps the range, another date or an entity tag drops it.
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"Range: bytes=0-9", "If-Range: " + modified}).status, 206);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"Range: bytes=0-9", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT"}).status,
            200);
  EXPECT_EQ(request(port(), "GET", "/data.txt", {"Range: bytes=0-9", "If-Range: \"tag\""}).status, 200);
}

TEST_F(StaticSite, ContentTypeIsSniffedWhenTheExtensionSaysNothing) {
  site_.write("page", "<html><body>x</body></html>");
  site_.write("image.bin2", "\x89PNG\r\n\x1A\nrest");
  serve();
  EXPECT_EQ(request(port(), "GET", "/page").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(request(port(), "GET", "/image.bin2").header("content-type"), "image/png");
}

// A single-page app's routes get its entry page; what a script or the page's assets ask for does not.
TEST_F(StaticSite, SinglePageAppRoutesGetTheEntryPage) {
  site_.write("index.html", "index");
  site_.write("app/shell.html", "shell");
  site_.write("assets/app.js", "js");
  const std::string browser = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
  const struct {
    const char* method;
    const char* target;
    std::string accept;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/about", browser, 200, "index"},
      {"GET", "/users/42/edit?tab=1", browser, 200, "index"},
      {"HEAD", "/about", browser, 200, ""},
      {"GET", "/about", "Accept: TEXT/HTML; q=0.9", 200, "index"},
      {"GET", "/about", "Accept: */*", 404, "404 page not found\n"},
      {"GET", "/about", "", 404, "404 page not found\n"},
      {"GET", "/about", "Accept: application/json", 404, "404 page not found\n"},
      {"GET", "/about", "Accept: text/html;q=0, */*", 404, "404 page not found\n"},
      {"GET", "/about", "Accept: text/html; level=1; Q=0.000", 404, "404 page not found\n"},
      {"GET", "/assets/missing.js", browser, 404, "404 page not found\n"},
      {"GET", "/photo.v2/x.png", browser, 404, "404 page not found\n"},
      {"GET", "/.env", browser, 404, "404 page not found\n"},
      {"GET", "/assets/app.js", browser, 200, "js"},
      {"POST", "/about", browser, 405, nullptr},
  };
  serve({.serveEntry = true});
  for (const auto& c : cases) {
    std::vector<std::string> headers{c.accept, "Content-Length: 0"};
    // The entry is taken out rather than sent empty, as a blank line would end the headers early.
    if (c.accept.empty()) headers.erase(headers.begin());
    auto reply = request(port(), c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.accept;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // A route has no extension of its own, so its type must be that of the entry page. The script
    // is a real file and keeps its own type.
    if (c.status == 200 && std::string_view(c.target) != "/assets/app.js") {
      EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8") << c.target;
    }
  }
  serve({.serveEntry = true, .entryPath = "app/shell.html"});
  EXPECT_EQ(request(port(), "GET", "/dashboard", {browser}).body, "shell") << "the chosen entry page, not the index";
  serve({.serveEntry = false});
  EXPECT_EQ(request(port(), "GET", "/about", {browser}).status, 404) << "off: missing is missing";
  fs::remove(site_.path() / "index.html");
  serve({.serveEntry = true});
  EXPECT_EQ(request(port(), "GET", "/about", {browser}).status, 404) << "no entry page to fall back to";
}

TEST_F(StaticSite, ClosedHandlerAnswers503AfterTheEarlyChecks) {
  site_.write("index.html", "home");
  serve();
  // The handler stays in the switch, so requests still reach it. The refused name below gets its
  // 404 even now, which shows that names are checked before the closed state.
  handler_->close();
  auto closed = request(port(), "GET", "/index.html");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, locale_.text("stopped") + "\n");
  EXPECT_EQ(request(port(), "GET", "/.env").status, 404);
}

TEST_F(StaticSite, EmptySwitchAnswersStopped) {
  serve();
  switch_.close();
  switch_.close();  // closing an empty switch does nothing
  // With no handler in place there is no check of the method either: DELETE gets the same 503 as
  // GET, not a 405.
  for (const char* method : {"GET", "DELETE"}) {
    auto reply = request(port(), method, "/anything");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "Stopped\n");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
}

// Downloads each read by its own client at its own pace, counting what arrived.
class Downloads {
 public:
  // Returns only once each client has received something, so the caller can count on downloads
  // being in progress. The count may be at most four, the number of counters. The threads use this
  // object, so join() has to be called before it goes away.
  Downloads(int port, std::chrono::microseconds pause, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back([this, port, pause, i] {
        NativeSocket socket = test::connectTo(port);
        // A small receive buffer lets a slow reader hold the sender back, instead of the system
        // taking in much of the file for it.
        int small = 64 * 1024;
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
        test::sendSome(socket, "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::vector<char> piece(64 * 1024);
        for (long got = test::receiveSome(socket, piece); got > 0; got = test::receiveSome(socket, piece)) {
          received_[i] += static_cast<size_t>(got);
          std::this_thread::sleep_for(pause);
        }
        closeSocket(socket);
      });
    }
    while (std::any_of(received_.begin(), received_.begin() + count, [](const auto& bytes) { return bytes == 0; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Bytes each client received, once all have ended.
  std::vector<size_t> join() {
    for (auto& client : clients_) client.join();
    return {received_.begin(), received_.begin() + static_cast<long>(clients_.size())};
  }

 private:
  // A fixed array, because atomics cannot be moved as a growing vector would need. Each client
  // writes only to its own slot.
  std::array<std::atomic<size_t>, 4> received_{};
  std::vector<std::thread> clients_;
};

// A swap lets downloads in progress finish for a short grace, then cuts those still going: a
// phone reading slowly never holds the swap (or the window waiting for it) for long.
TEST_F(StaticSite, ASwapGivesDownloadsAGraceThenCutsThem) {
  site_.write("big.bin", std::string(64 << 20, 'b'));
  site_.write("index.html", "home");
  serve();
  // Times the replacement alone. The clients are joined after the clock has stopped, so their own
  // ending does not count.
  auto swapTime = [&](std::chrono::microseconds pause) {
    Downloads downloads(port(), pause, 2);
    auto other = ConfinedDir::open(site_.path());
    auto begin = std::chrono::steady_clock::now();
    switch_.replace(std::make_shared<FolderHandler>(site_.path(), std::move(*other), locale_));
    auto took = std::chrono::steady_clock::now() - begin;
    return std::pair{took, downloads.join()};
  };
  // Each read takes at most 64 KiB and is followed by 50 ms of rest, so 64 MiB would need at least
  // 1024 reads, or about 51 seconds. Neither client can finish within the grace unless that is
  // nearly as long.
  auto [slowSwap, slow] = swapTime(std::chrono::milliseconds(50));
  EXPECT_GE(slowSwap, FolderHandler::kCloseGrace);
  EXPECT_LT(slowSwap, FolderHandler::kCloseGrace + std::chrono::seconds(2));
  for (size_t bytes : slow) EXPECT_LT(bytes, size_t{64} << 20) << "a slow download is cut";
  EXPECT_EQ(request(port(), "GET", "/index.html").body, "home") << "the new handler serves";
}

// Build tools delete their output folder and make it anew; the preview follows the path.
TEST_F(StaticSite, AFolderMadeAnewIsServedAndAGoneOneSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only for now: on Windows the open handle of the served folder keeps a removed folder "
                  "in place (Wine shows it, Windows refuses to make it anew) until the handle closes";
#endif
  site_.write("out/index.html", "first build");
  // Built by hand because the fixture's helper serves the top folder, while this test needs one
  // that it can delete and make again.
  auto root = ConfinedDir::open(site_.path() / "out");
  handler_ = std::make_shared<FolderHandler>(site_.path() / "out", std::move(*root), locale_);
  switch_.replace(handler_);
  server_.emplace(switch_);
  EXPECT_EQ(request(port(), "GET", "/").body, "first build");
  fs::remove_all(site_.path() / "out");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto gone = request(port(), "GET", "/");
  // The status is that of any missing page, but the text tells that the whole folder is gone.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, locale_.text("warning.folderGone") + "\n");
  EXPECT_FALSE(handler_->folderPresent());
  site_.write("out/index.html", "second build");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(request(port(), "GET", "/").body, "second build");
  EXPECT_TRUE(handler_->folderPresent());
  // A folder moved away is not served under its old path.
  fs::rename(site_.path() / "out", site_.path() / "moved");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(request(port(), "GET", "/").status, 404);
}

TEST(FolderWarning, NeedsARegularIndexFileAtTheTop) {
  test::TempDir site;
  // A folder with the right name and a page one level down both look close, but neither counts.
  site.makeDir("index.html");
  site.write("sub/index.html", "deep");
  auto root = ConfinedDir::open(site.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(folderWarning(*root), "warning.index");
  // The root opened earlier is asked again and sees the new file. An empty result means that there
  // is nothing to warn about.
  site.write("top.htm", "top");
  EXPECT_EQ(folderWarning(*root), "");
}

}  // namespace
}  // namespace tamso
