// What anyone on the network can ask of the preview port, in every mode: hostile request
// targets, foreign Host names, links out of the project, and secret names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/backend_starter.hpp"
#include "backend_fixture.hpp"
#include "http/listener.hpp"
#include "platform/network_interfaces.hpp"
#include "support/loopback.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

ServerManagerSetup realBackends() {
  ServerManagerSetup setup;
  auto free = http::listenIPv4(0);
  setup.firstPort = free->port;
  setup.lastPort = free->port + 20;
  setup.startBackend = runtimeBackendStarter();
  setup.networks = [](int, std::string_view) { return std::vector<NetworkURL>{}; };
  return setup;
}

constexpr std::string_view kRefused = "404 page not found\n";

// Apps that show the path they were asked for, so a test can tell what reached them.
constexpr std::string_view kNodeApp = R"(
  require('http').createServer((q, r) => r.end('app:' + q.url))
    .listen(Number(process.env.PORT), process.env.HOST);)";
constexpr std::string_view kPythonApp = R"(
def app(environ, start_response):
    start_response('200 OK', [('Content-Type', 'text/plain')])
    return [('app:' + environ['PATH_INFO']).encode()]
)";

// A project in each mode with secrets beside its pages and links that lead out of it.
class PreviewSafety : public ::testing::Test, protected test::BackendFixture {
 protected:
  PreviewSafety() {
    ::chmod(outside.path().c_str(), 0755);
    outside.write("secret.txt", "secret-outside");
    project.write("index.html", "home");
    project.write("docs/index.html", "docs");
    project.write(".git/config", "secret-git");
    project.write(".env", "secret-env");
    project.write("node_modules/a.js", "secret-module");
    fs::create_symlink("/etc/passwd", project.path() / "abs_link");
    fs::create_symlink(outside.path(), project.path() / "outdir_link");
    project.write("server.js", kNodeApp);
    project.write("app.py", kPythonApp);
  }

  int start(const std::string& mode) {
    auto started = manager.StartProject(project.path().native(), {.mode = mode});
    EXPECT_FALSE(started.error) << mode << ": " << started.error->text();
    return static_cast<int>(started.value.port);
  }

  test::TempDir outside;
  ServerManager manager{catalogs(), realBackends()};
};

test::HttpReply get(int port, std::string_view target, std::string_view host = "127.0.0.1") {
  return test::exchangeRaw(
      port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n");
}

TEST_F(PreviewSafety, EveryModeReadsTheTargetOneWayForChecksAndForwarding) {
  struct Case {
    std::string target;
    std::string_view files;  // static and Apache: the answer's body
    std::string_view app;    // Python and Node.js: the body, "app:" and the path that reached the app
  };
  std::string origin = "http://127.0.0.1:";
  std::vector<Case> cases = {
      {"//index.html", "home", "app:/index.html"},
      {"///index.html", "home", "app:/index.html"},
      {"//docs/index.html", "docs", "app:/docs/index.html"},
      {"//.git/config", kRefused, kRefused},
      {"//.env", kRefused, kRefused},
      {"//node_modules/a.js", kRefused, kRefused},
      {"/%2F%2F.git/config", kRefused, kRefused},
      {"//abs_link", kRefused, "app:/abs_link"},
      {"//outdir_link/secret.txt", kRefused, "app:/outdir_link/secret.txt"},
  };
  for (std::string mode : {"static", "apache", "python", "node"}) {
    int port = start(mode);
    bool files = mode == "static" || mode == "apache";
    auto check = [&](const std::string& target, std::string_view expected) {
      auto reply = get(port, target);
      EXPECT_EQ(reply.body, expected) << mode << " " << target;
      EXPECT_EQ(reply.body.find("root:"), std::string::npos) << mode << " " << target;
    };
    for (const Case& c : cases) check(c.target, files ? c.files : c.app);
    // Absolute-form is read for its path, and its authority is the host checked.
    std::string absolute = origin + std::to_string(port);
    check(absolute + "//index.html", files ? "home" : "app:/index.html");
    check(absolute + "/.git/config", kRefused);
    // Encoded slashes lead to the root of neither the folder nor the system.
    if (files) {
      EXPECT_NE(get(port, "/%2F%2Fetc/passwd").status, 200) << mode;
    } else if (mode == "node") {
      EXPECT_EQ(get(port, "/a%2F%2Fb").body, "app:/a%2F%2Fb");
    }
  }
}

TEST_F(PreviewSafety, OnlyTheNamesOfThisPcReachThePreview) {
  struct Case {
    std::string_view host;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},           {"127.0.0.1:8080", true},    {"LOCALHOST:1", true},
               {"localhost.", true},          {"app.localhost", true},     {"[::1]:80", true},
               {"127.1.2.3", true},           {"attacker.example", false}, {"attacker.example:8080", false},
               {"localhost.attacker", false}, {"127.0.0.1.nip.io", false}, {"[::1", false},
               {"localhost:x", false}};
  for (std::string mode : {"static", "apache", "python", "node"}) {
    int port = start(mode);
    for (const auto& c : cases) {
      auto reply = get(port, "/index.html", c.host);
      EXPECT_EQ(reply.status == 421, !c.allowed) << mode << " " << c.host << " " << reply.status;
      if (!c.allowed) {
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
      }
    }
  }
  // The PC's own name, as a phone may use it through mDNS.
  std::string own = hostName();
  int port = start("static");
  EXPECT_EQ(get(port, "/index.html", own + ":" + std::to_string(port)).body, "home");
  EXPECT_EQ(get(port, "/index.html", own + ".local").body, "home");
}

TEST_F(PreviewSafety, ApacheFollowsNoIndexPageOutOfTheProject) {
  project.write("idx_php/index.php", "<?php echo 'php index';");
  fs::create_directories(project.path() / "idx_abs");
  fs::create_symlink("/etc/passwd", project.path() / "idx_abs/index.html");
  fs::create_directories(project.path() / "idx_rel");
  fs::create_symlink("../../outdir_link/secret.txt", project.path() / "idx_rel/index.htm");
  fs::create_directories(project.path() / "idx_first");
  project.write("idx_first/index.html", "inside");
  fs::create_symlink("/etc/passwd", project.path() / "idx_first/top.html");
  int port = start("apache");
  EXPECT_EQ(get(port, "/idx_abs/").body, kRefused);
  EXPECT_EQ(get(port, "/idx_rel/").body, kRefused);
  // Apache picks the first index page it finds; a link further down the list is never shown.
  EXPECT_EQ(get(port, "/idx_first/").body, "inside");
  EXPECT_EQ(get(port, "/idx_php/").body, "php index");
}

TEST_F(PreviewSafety, BackupAndSecretFilesAreRefusedInStaticAndApacheModes) {
  const char* names[] = {"config.php.bak", "wp-config.php~", "config.inc", "db.sqlite", "data.db",
                         "site.orig",      "notes.save",     "index.swp",  "cert.p12",  "cert.PFX",
                         "id_rsa",         "id_ed25519.pub", "dump.sql",   "server.key"};
  for (const char* name : names) project.write(name, "secret-file");
  for (std::string mode : {"static", "apache"}) {
    int port = start(mode);
    for (const char* name : names) {
      auto reply = get(port, "/" + std::string(name));
      EXPECT_GE(reply.status, 400) << mode << " " << name;
      EXPECT_EQ(reply.body.find("secret"), std::string::npos) << mode << " " << name;
    }
    EXPECT_EQ(get(port, "/index.html").body, "home");
  }
}

// A usual server.js listens on PORT alone, so on every address: phones reach it past the proxy.
TEST_F(PreviewSafety, ARunTimeThatListensOnEveryAddressIsReported) {
  auto diagnostics = [&](std::string_view listen) {
    project.write("server.js",
                  "require('http').createServer((q, r) => r.end('up')).listen(" + std::string(listen) + ");");
    auto started = manager.StartProject(project.path().native(), {.mode = "node"});
    EXPECT_FALSE(started.error) << started.error->text();
    return started.value;
  };
  auto open = diagnostics("Number(process.env.PORT)");
  EXPECT_NE(std::ranges::find(open.diagnostics, "server.publicListen"), open.diagnostics.end());
  std::ifstream log(fs::path(open.logPath) / "runtime.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("also listens on [::]:"), std::string::npos) << text;
  auto loopback = diagnostics("Number(process.env.PORT), process.env.HOST");
  EXPECT_EQ(std::ranges::find(loopback.diagnostics, "server.publicListen"), loopback.diagnostics.end());
}

}  // namespace
}  // namespace tamso
