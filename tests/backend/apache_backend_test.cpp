/*
 * Starts a real Apache with PHP through startBackend and checks what clients get from it. A test
 * writes pages into the fixture's project, starts the backend, puts the returned handler behind a
 * loopback server and sends requests to that port. A reply may be a refusal made in front of
 * Apache, Apache's own answer or the output of a page, and the tests tell these apart by status,
 * headers and body. Starting is tested too: a broken .htaccess or a missing run time must give an
 * error text instead of a handler.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "backend/backend.hpp"
#include "backend/backend_logs.hpp"
#include "backend_fixture.hpp"
#include "support/loopback.hpp"
#include "support/tls_entrance.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using test::request;

class ApacheBackend : public ::testing::Test, protected test::BackendFixture {
 protected:
  // Starts with an empty list of mappings; a test that needs some has to assign them before it
  // calls startBackend.
  ProjectOptions options_{.mode = "apache", .mappings = std::vector<URLMapping>{}};
};

TEST_F(ApacheBackend, ServesPhpWithRewritesMappingsAndBoundaries) {
  // The page echoes the Host it was given and its page parameter, so one body shows both that the
  // header arrived unchanged and whether the rewrite ran. "/" has no parameter and prints home;
  // /pretty becomes index.php?page=pretty and prints pretty.
  project.write("index.php", "<?php echo 'host=' . $_SERVER['HTTP_HOST'] . ' page=' . ($_GET['page'] ?? 'home');");
  project.write(".htaccess", "RewriteEngine On\nRewriteRule ^pretty$ index.php?page=pretty [L]\n");
  test::TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  outside.write("lib/x.txt", "library");
  outside.write("tools/data.php", "<?php echo 'data';");
  outside.write("tools/other.php", "<?php echo 'other';");
  outside.write("secret.txt", "secret");
  // The link lies inside the project but resolves outside it. Only a mapping may lead out, so this
  // name must be refused.
  fs::create_symlink(outside.path() / "secret.txt", project.path() / "leak.txt");
  // One mapping is a folder and the other a single file, so /utils/data.php is served while
  // /utils/other.php, its neighbour on disk, is not.
  options_.mappings = {{"/lib", (outside.path() / "lib").string()},
                       {"/utils/data.php", (outside.path() / "tools/data.php").string()}};

  auto handler = startBackend(project.path(), options_);
  ASSERT_TRUE(handler) << handler.error().text();
  // Declared after the handler and so destroyed before it; the server must not outlive what it
  // serves.
  test::LoopbackServer server(**handler);

  // Written by hand to choose the Host header, as request() sends 127.0.0.1.
  auto home =
      test::exchangeRaw(server.port(), "GET / HTTP/1.1\r\nHost: phone.example:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "host=phone.example:8080 page=home");
  EXPECT_EQ(home.headers.find("cache-control")->second, "no-store");
  EXPECT_EQ(request(server.port(), "GET", "/pretty").body, "host=127.0.0.1 page=pretty");

  // A mapped folder asked for without its closing slash is redirected, so that relative links in
  // its pages resolve below it. The query must survive: /lib?x=1 leads to /lib/?x=1.
  auto bare = request(server.port(), "GET", "/lib?x=1");
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.header("location"), "/lib/?x=1");
  EXPECT_EQ(request(server.port(), "GET", "/lib/x.txt").body, "library");
  EXPECT_EQ(request(server.port(), "GET", "/utils/data.php").body, "data");
  // Path info behind a PHP file is not a way out of the folder.
  EXPECT_EQ(request(server.port(), "GET", "/index.php/route").status, 200);

  // %2e%2e is an encoded ".." and %5c an encoded backslash, so the checks have to see the decoded
  // path. NODE_MODULES in capitals shows that secret names are refused in any case.
  struct Refused {
    const char* path;
    int status;
  } cases[] = {{"/leak.txt", 404}, {"/.git/config", 404},       {"/a/../index.php", 404},
               {"/%2e%2e/x", 404}, {"/NODE_MODULES/x.js", 404}, {"/a%5cb", 404},
               {"/a:b", 404},      {"/missing.php", 404},       {"/utils/other.php", 404}};
  for (const auto& c : cases) {
    auto reply = request(server.port(), "GET", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_NE(reply.body, "secret") << c.path;
  }
  // A missing name is Apache's to answer, so the answer is not our refusal.
  EXPECT_NE(request(server.port(), "GET", "/missing.php").body, "404 page not found\n");
  EXPECT_EQ(request(server.port(), "GET", "/leak.txt").body, "404 page not found\n");
  // A name checked a moment ago is refused as soon as a link out takes its place.
  project.write("swap.txt", "inside");
  EXPECT_EQ(request(server.port(), "GET", "/swap.txt").body, "inside");
  // The link is made under a spare name and renamed over the file, because a rename replaces its
  // target in one step and swap.txt is at no moment missing.
  fs::create_symlink(outside.path() / "secret.txt", project.path() / "spare");
  fs::rename(project.path() / "spare", project.path() / "swap.txt");
  EXPECT_EQ(request(server.port(), "GET", "/swap.txt").status, 404);

  // The extensions load in dependency order, with none of the distribution's settings.
  EXPECT_EQ(tailLogs((*handler)->directory()).find("PHP Warning"), std::string::npos);
  (*handler)->close();
  (*handler)->close();
  // The second close() must be harmless, and a closed handler still has to answer requests, with a
  // 404.
  EXPECT_TRUE((*handler)->ended());
  EXPECT_EQ(request(server.port(), "GET", "/").status, 404);
}

// PHP learns of TLS as behind any TLS-ending proxy, so pages that build absolute links or insist
// on HTTPS keep https, and Apache's own redirects to the same site keep the client's scheme; a
// client cannot claim https over plain http.
TEST_F(ApacheBackend, PhpAndApacheSeeHttpsOnlyWhenTheClientCameOverTls) {
  // Printing 'unset' for an absent variable tells plain HTTP apart from a value such as "off".
  project.write("index.php", "<?php echo 'https=' . ($_SERVER['HTTPS'] ?? 'unset');");
  project.write("sub/index.php", "<?php echo 'sub';");
  auto handler = startBackend(project.path(), options_);
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  test::TlsEntrance tls(server.server());
  EXPECT_EQ(tls.get("/"), "https=on");
  // sub is a real folder, so leaving out the closing slash makes Apache redirect with an absolute
  // address, which must keep the client's https, host, port and query.
  std::string folder = tls.header("/sub?x=1");
  EXPECT_NE(folder.find("Location: " + tls.url("/sub/?x=1") + "\r\n"), std::string::npos) << folder;

  // The header comes from the client itself over plain HTTP, so it must not reach PHP as proof of
  // TLS.
  auto claimed = test::exchangeRaw(
      server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-Proto: https\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(claimed.body, "https=unset");
  auto plainFolder =
      test::exchangeRaw(server.port(), "GET /sub HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Only scheme and host are compared; the port that follows is left open.
  EXPECT_TRUE(plainFolder.header("location").starts_with("http://127.0.0.1:")) << plainFolder.header("location");
}

TEST_F(ApacheBackend, StreamsLargeBodiesBothWays) {
  project.write("index.php", "<?php echo 'ok';");
  // Prints how many bytes reached PHP, so an upload cut short shows as a number below the
  // 2,097,152 sent.
  project.write("echo.php", "<?php echo strlen(file_get_contents('php://input'));");
  // 3 << 20 is 3,145,728 bytes, compared by size alone when it comes back.
  project.write("big.txt", std::string(3 << 20, 'b'));
  auto handler = startBackend(project.path(), options_);
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  EXPECT_EQ(request(server.port(), "GET", "/big.txt").body.size(), size_t{3} << 20);
  std::string body(2 << 20, 'u');
  std::string raw = "POST /echo.php HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(test::exchangeRaw(server.port(), raw).body, std::to_string(body.size()));
}

// A page that flushes shows its progress as it goes, not when it ends.
TEST_F(ApacheBackend, FlushedOutputArrivesAtOnce) {
  project.write("index.php", "<?php echo 'ok';");
  project.write("progress.php", "<?php echo 'start'; flush(); sleep(2); echo 'end';");
  auto handler = startBackend(project.path(), options_);
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  // The socket is read by hand because exchangeRaw returns the finished reply, which would hide
  // when each part of it arrived.
  int fd = test::connectTo(server.port());
  std::string get = "GET /progress.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  auto begin = std::chrono::steady_clock::now();
  std::string seen;
  std::chrono::steady_clock::duration started{}, ended{};
  char piece[4096];
  for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
    seen.append(piece, static_cast<size_t>(got));
    // Zero means "start" has not been seen yet, so only its first arrival is timed. The search
    // covers all bytes gathered so far, since a word may be split between two reads.
    if (started == started.zero() && seen.find("start") != std::string::npos)
      started = std::chrono::steady_clock::now() - begin;
    if (seen.find("end") != std::string::npos) ended = std::chrono::steady_clock::now() - begin;
  }
  ::close(fd);
  // The page sleeps two seconds between the words. Output held back to the end gives a difference
  // near 0 and streamed output one near 2, so one second separates the two. If "end" never
  // arrives, ended stays zero and the check fails as well.
  EXPECT_GT(ended - started, std::chrono::seconds(1)) << seen;
}

// What PHP's Windows builds have built in, and code written there relies on.
TEST_F(ApacheBackend, LoadsTheExtensionsPhpCodeExpects) {
  project.write("index.php", "<?php echo implode(',', get_loaded_extensions());");
  auto handler = startBackend(project.path(), options_);
  ASSERT_TRUE(handler) << handler.error().text();
  test::LoopbackServer server(**handler);
  // The added commas let each name be matched whole, the first and last included: ",xml," does not
  // match inside ",xmlreader,".
  std::string loaded = "," + request(server.port(), "GET", "/").body + ",";
  for (const char* extension :
       {"ctype", "tokenizer", "iconv", "dom", "SimpleXML", "xml", "xmlreader", "xmlwriter", "fileinfo", "Phar", "posix",
        "mbstring", "curl", "sqlite3", "mysqli", "pdo_mysql", "pdo_sqlite", "session", "json"}) {
    EXPECT_NE(loaded.find("," + std::string(extension) + ","), std::string::npos) << extension << " in " << loaded;
  }
  EXPECT_EQ(tailLogs((*handler)->directory()).find("PHP Warning"), std::string::npos);
}

TEST_F(ApacheBackend, HtaccessErrorFailsTheFirstAttemptButOther500sDoNot) {
  // The page itself answers 500, which still proves a running server, so the start must succeed.
  project.write("index.php", "<?php http_response_code(500); echo 'broken';");
  auto started = startBackend(project.path(), options_);
  ASSERT_TRUE(started) << started.error().text();
  (*started)->close();

  // A second fixture gives the broken project its own folder and its own count of attempts, apart
  // from the start above.
  test::BackendFixture fresh;
  fresh.project.write("index.php", "<?php echo 'x';");
  fresh.project.write(".htaccess", "NoSuchDirective on\n");
  auto failed = startBackend(fresh.project.path(), options_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("error.apacheConfig: ")) << failed.error().text();
  EXPECT_NE(failed.error().text().find(".htaccess: "), std::string::npos);
  // The same .htaccess would fail again on every retry, so the start has to give up after one
  // attempt.
  EXPECT_EQ(fresh.attempts(), 1);
}

TEST_F(ApacheBackend, MissingRunTimeIsReported) {
  // Points the search for run times at a folder that was not created, so nothing can be found
  // there.
  test::ScopedEnv nowhere("TAMSO_SERVER_RUNTIMES", (data.path() / "none").c_str());
  auto failed = startBackendAt(project.path(), 1, options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "error.runtimeMissing: Apache + PHP (Debian packages apache2-bin and libapache2-mod-php)");
  // Apache alone, without its PHP module.
  test::TempDir partial;
  // Links just the apache folder into an otherwise empty root, so Apache is present and its PHP
  // module is not. The two count as one run time, and the error is the same as with both missing.
  std::filesystem::create_directory_symlink(std::filesystem::path(TAMSO_TEST_RUNTIMES) / "apache",
                                            partial.path() / "apache");
  // Set while the first override is still in scope; locals end in reverse order, so this one is
  // undone first.
  test::ScopedEnv apacheOnly("TAMSO_SERVER_RUNTIMES", partial.path().c_str());
  EXPECT_TRUE(
      startBackendAt(project.path(), 1, options_).error().text().starts_with("error.runtimeMissing: Apache + PHP"));
}

}  // namespace
}  // namespace tamso
