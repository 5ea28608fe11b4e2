#include "app/app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/fake_shell.hpp"
#include "http/listener.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Loaded on first use and then shared, so every App here refers to the same catalogs for the whole
// run.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// Answers nothing; the App only installs and closes it.
class FakeBackend final : public http::ManagedHandler {
 public:
  boost::asio::awaitable<void> serve(http::Exchange&) override { co_return; }
  void close() override { closed = true; }
  // Atomic, so that a test may read it whichever thread closes the back end.
  std::atomic<bool> closed{false};
};

// A real App on a port range of its own, with its data and settings in a temporary folder, a
// scripted back-end starter and one made-up LAN address.
class AppTest : public ::testing::Test {
 protected:
  // Both variables are set before any App exists, so the App finds its data and settings under
  // home_ and leaves the user's own alone.
  AppTest()
      : data_("TAMSO_SERVER_DATA", pathText(home_.path() / "data").c_str()),
        config_("AppData", pathText(home_.path() / "config").c_str()) {
    site_.write("index.html", "home");
    site_.write("page.html", "page");
  }

  // Builds the App when it is first needed or after app_.reset(). Everything the App reads from
  // the environment and folders must be in place before the first call.
  App& app() {
    if (!app_) {
      ServerManagerSetup setup;
      // Port 0 lets the system pick a free port. The listener is a temporary that is gone after
      // this statement, so the App can listen on that number itself; the five ports above it are
      // there in case another process takes it first.
      setup.firstPort = http::listenIPv4(0)->port;
      setup.lastPort = setup.firstPort + 5;
      setup.networks = [](int port, std::string_view entry) {
        return std::vector<NetworkURL>{
            {"Wi-Fi · 192.168.1.20", "http://192.168.1.20:" + std::to_string(port) + "/" + std::string(entry), "qr"}};
      };
      // Reads backendFailure_ at each start, not when the App is built, so a test can change the
      // outcome between two calls.
      setup.startBackend = [this](const std::filesystem::path&, const ProjectOptions&) -> Result<StartedBackend> {
        if (!backendFailure_.empty()) {
          // Splits at the first ": " only: "error.runtimeMissing: Node.js (Debian: nodejs)" gives
          // the key "error.runtimeMissing" and the detail "Node.js (Debian: nodejs)". Every text
          // put in backendFailure_ therefore needs that separator.
          size_t colon = backendFailure_.find(": ");
          return fail(backendFailure_.substr(0, colon), backendFailure_.substr(colon + 2));
        }
        // The fixture keeps its own reference, so a test can still ask whether the back end was
        // closed after the App has let go of it.
        backend_ = std::make_shared<FakeBackend>();
        return StartedBackend{backend_, session_.path(), [] { return false; }, [] { return false; }};
      };
      // The address is a loopback port where normally nothing listens, so the update check fails
      // without leaving the machine.
      UpdateCheckSettings updates{.manifestUrl = "https://127.0.0.1:1/version.json",
                                  .currentVersion = "1.0.0",
                                  .edition = "free",
                                  .limit = 500ms};
      app_.emplace(catalogs(), std::move(setup), updates);
      app_->startup(shell_);
    }
    return *app_;
  }

  // A braced list becomes the array of positional arguments, and a list of pairs inside it an
  // object: {folder(), {{"mode", "node"}}} is a text followed by {"mode":"node"}.
  CallResult call(std::string_view operation, Json arguments = Json::array()) {
    return app().call(operation, arguments);
  }
  // A call that must succeed; its JSON result.
  nlohmann::ordered_json ok(std::string_view operation, Json arguments = Json::array()) {
    // A failed call is reported with its error text but does not end the test, since gtest's
    // ASSERT macros cannot be used in a function that returns a value. The ordered JSON type keeps
    // the keys in the order the App wrote them.
    CallResult result = call(operation, std::move(arguments));
    EXPECT_TRUE(result.ok) << operation << ": " << result.error;
    return result.value;
  }
  std::string folder() const { return pathText(site_.path()); }

  // The order of these members matters. home_ must exist before the two variables that point into
  // it, and app_ comes last so that it is destroyed first, while its folders, environment and
  // shell are still there.
  test::TempDir home_;
  test::ScopedEnv data_;
  test::ScopedEnv config_;
  test::TempDir site_;
  // Handed out as the session folder of each fake back end; the log test writes the files there
  // that GetLogs reads.
  test::TempDir session_;
  test::FakeShell shell_;
  // Empty lets the next back end start; otherwise its "key: detail" is the error of that start.
  std::string backendFailure_;
  std::shared_ptr<FakeBackend> backend_;
  std::optional<App> app_;
};

// Covers an unknown name, too many and too few arguments, an object in place of the array, and
// values of the wrong type.
TEST_F(AppTest, RefusesMalformedCallsWithoutRunningThem) {
  const std::pair<std::string_view, Json> cases[] = {
      {"NoSuchOperation", Json::array()},
      {"GetState", Json::array({1})},
      {"StartFolder", Json::array()},
      {"StartFolder", Json::object()},
      {"StartFolder", Json::array({42})},
      {"StartEntry", Json::array({"x", nullptr})},
      {"StartConfigured", Json::array({"x", "not options"})},
      {"ChooseMappingTarget", Json::array({"yes"})},
  };
  for (const auto& [operation, arguments] : cases) {
    CallResult result = call(operation, arguments);
    EXPECT_FALSE(result.ok) << operation << " " << arguments;
    EXPECT_TRUE(result.error.starts_with("error.generic: ")) << result.error;
  }
  // Arguments are counted from 1 in the message: the number 1 stands second, so it is argument 2.
  EXPECT_EQ(call("StartEntry", Json::array({"x", 1})).error, "error.generic: argument 2 of StartEntry must be a text");
  EXPECT_EQ(call("CopyURL", Json::array()).error, "error.generic: CopyURL takes 1 argument");
  // Revision 0, no dialog and no event together show that none of the refused calls got as far as
  // running.
  EXPECT_EQ(ok("GetState")["revision"], 0);
  EXPECT_TRUE(shell_.dialogs.empty());
  EXPECT_TRUE(shell_.takeEvents().empty());
}

TEST_F(AppTest, AFailedStartAnswersOnlyItsErrorAndAnnouncesOnlyAChange) {
  CallResult result = call("StartFolder", {pathText(site_.path() / "missing")});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "error.folderOpen");
  EXPECT_TRUE(result.value.is_null());
  EXPECT_TRUE(shell_.takeEvents().empty());

  // A folder that could not run stays on show while nothing is served.
  backendFailure_ = "error.runtimeMissing: Node.js (Debian: nodejs)";
  // The error comes back as key and detail joined again, so it equals the text the starter was
  // given.
  EXPECT_EQ(call("StartConfigured", {folder(), {{"mode", "node"}}}).error, backendFailure_);
  auto events = shell_.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["folder"], folder());
  EXPECT_EQ(events[0].data["running"], false);
  EXPECT_EQ(ok("GetState"), events[0].data);
}

TEST_F(AppTest, StartsAndAnnouncesTheState) {
  auto state = ok("StartFolder", {folder()});
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["folder"], folder());
  auto events = shell_.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "server:state");
  EXPECT_EQ(events[0].data, state);
  EXPECT_EQ(ok("GetState"), state);
}

// The first toggle has no earlier folder to go back to, so it fails without an event.
TEST_F(AppTest, ToggleStopsAndRestartsTheLastFolderWithItsSavedOptions) {
  auto fresh = call("ToggleServer");
  EXPECT_EQ(fresh.error, "error.folderRequired");
  EXPECT_TRUE(shell_.takeEvents().empty());

  ok("StartEntry", {folder(), "page.html"});
  auto stopped = ok("ToggleServer");
  EXPECT_EQ(stopped["running"], false);
  auto events = shell_.takeEvents();
  // One event from StartEntry and one from the toggle that stopped the server.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data, stopped);

  auto restarted = ok("ToggleServer");
  EXPECT_EQ(restarted["running"], true);
  EXPECT_EQ(restarted["folder"], folder());
  // The toggle was given no entry; page.html can only come from the options saved by StartEntry.
  EXPECT_TRUE(restarted["localUrl"].get<std::string>().ends_with("/page.html")) << restarted["localUrl"];
  EXPECT_EQ(shell_.takeEvents().size(), 1u);
}

TEST_F(AppTest, QuittingRefusesStartsAndSilencesEvents) {
  ok("StartFolder", {folder()});
  // Drops the event of the start, so that the empty lists below speak only of the time after
  // quitting.
  shell_.takeEvents();
  EXPECT_TRUE(ok("QuitApp").is_null());
  EXPECT_EQ(shell_.quits, 1);

  const std::pair<std::string_view, Json> starts[] = {
      {"StartFolder", {folder()}},
      {"StartEntry", {folder(), ""}},
      {"StartConfigured", {folder(), Json::object()}},
      {"ToggleServer", Json::array()},
  };
  for (const auto& [operation, arguments] : starts) EXPECT_EQ(call(operation, arguments).error, "error.quitting");
  EXPECT_EQ(ok("GetState")["revision"], 1) << "nothing was started or stopped";
  // The call itself still succeeds, but its event, which is otherwise sent even when nothing
  // changed, is held back.
  ok("RefreshNetworks");
  app().show();
  EXPECT_TRUE(shell_.takeEvents().empty());
  EXPECT_EQ(shell_.shown, 0);

  // QuitApp only asks the shell to quit; the server is stopped here, and that too goes
  // unannounced.
  app().shutdown();
  EXPECT_EQ(ok("GetState")["running"], false);
  EXPECT_TRUE(shell_.takeEvents().empty());
}

TEST_F(AppTest, ShutdownEndsARunningBackEnd) {
  ok("StartConfigured", {folder(), {{"mode", "python"}}});
  ASSERT_TRUE(backend_);
  app().shutdown();
  EXPECT_TRUE(backend_->closed);
  // Shutdown alone is enough to refuse further starts, without QuitApp before it.
  EXPECT_EQ(call("StartFolder", {folder()}).error, "error.quitting");
}

TEST_F(AppTest, ShowWaitsForStartup) {
  ServerManagerSetup setup;
  setup.firstPort = setup.lastPort = 1;  // never listened on here
  App early(catalogs(), setup);
  // Runs on another thread because show() blocks until startup() has handed over the shell; called
  // here directly it would never return.
  auto showing = std::async(std::launch::async, [&] { early.show(); });
  EXPECT_EQ(showing.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(shell_.shown, 0);
  early.startup(shell_);
  showing.get();
  EXPECT_EQ(shell_.shown, 1);
}

TEST_F(AppTest, CopiesAndOpensOnlyTheStatesOwnAddresses) {
  EXPECT_EQ(call("OpenPreview").error, "error.openStopped");
  EXPECT_EQ(call("CopyURL", {"http://localhost:8080/"}).error, "error.copyStopped");

  auto state = ok("StartFolder", {folder()});
  std::string local = state["localUrl"];
  std::string network = state["networks"][0]["url"];
  const std::pair<std::string, std::string> cases[] = {
      {local, ""},
      {network, ""},
      {local + "x", "error.copyStopped"},
      {"https://elsewhere.example/", "error.copyStopped"},
      {"", "error.copyStopped"},
  };
  for (const auto& [url, error] : cases) {
    // Without this the address copied by an earlier case would still be there when a refused one
    // expects an empty clipboard.
    shell_.clipboard.clear();
    CallResult result = call("CopyURL", {url});
    EXPECT_EQ(result.error, error) << url;
    EXPECT_EQ(shell_.clipboard, error.empty() ? url : "") << url;
  }
  shell_.clipboardFails = true;
  EXPECT_EQ(call("CopyURL", {local}).error, "error.copy");

  EXPECT_TRUE(ok("OpenPreview").is_null());
  EXPECT_EQ(shell_.opened, std::vector<std::string>{local});
}

// The phone checks send a request to the address they are given: only the state's own.
TEST_F(AppTest, ChecksThePhonesWayOnlyToTheStatesOwnAddresses) {
  EXPECT_EQ(call("CheckPhoneConnection", {"http://localhost:8080/"}).error, "error.checkStopped");
  auto state = ok("StartFolder", {folder()});
  std::string network = state["networks"][0]["url"];
  // The local address is refused here although CopyURL takes it: the phone check accepts only the
  // network ones.
  for (std::string other :
       {std::string("http://192.0.2.1:8080/"), state["localUrl"].get<std::string>(), network + "x"}) {
    EXPECT_EQ(call("CheckPhoneConnection", {other}).error, "error.checkStopped") << other;
  }
  // The LAN address is made up, so only the shape of the rows is checked and not what they report.
  auto rows = ok("CheckPhoneConnection", {network});
  ASSERT_TRUE(rows.is_array());
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0].contains("status")) << rows.dump();
  ASSERT_TRUE(network.ends_with('/'));
  EXPECT_TRUE(ok("CheckPhoneConnection", {network.substr(0, network.size() - 1)}).is_array()) << "without its slash";
}

TEST_F(AppTest, SavesTheOptionsAsSentWithNormalisedMappings) {
  test::TempDir library;
  Json options = {{"mode", "auto"},
                  {"entryPath", "page.html"},
                  {"phpHtml", true},
                  {"mappings", {{{"url", "/lib/"}, {"target", pathText(library.path()) + "/."}}}}};
  // Gives detection a PHP page to find, so that saving its result in place of "auto" would show
  // below.
  site_.write("index.php", "<?php");
  ok("StartConfigured", {folder(), options});
  ProjectOptions saved = loadProjectOptions(site_.path());
  EXPECT_EQ(saved.mode, "auto") << "detection runs again at the next start";
  EXPECT_EQ(saved.entryPath, "page.html");
  EXPECT_TRUE(saved.phpHtml);
  ASSERT_TRUE(saved.mappings);
  // The mapping went in as "/lib/" and a target ending in "/."; both endings are gone in what was
  // saved.
  EXPECT_EQ(*saved.mappings, (std::vector<URLMapping>{{"/lib", pathText(library.path())}}));
  EXPECT_EQ(ok("GetProjectOptions"), nlohmann::ordered_json(saved));

  // An empty entry clears only the entry; the rest stays as saved.
  ok("StartEntry", {folder(), ""});
  ProjectOptions after = loadProjectOptions(site_.path());
  EXPECT_EQ(after.entryPath, "");
  EXPECT_EQ(after.mode, "auto");
  EXPECT_TRUE(after.phpHtml);
  EXPECT_EQ(after.mappings, saved.mappings);

  // A failed start saves nothing.
  options["mode"] = "ruby";
  EXPECT_EQ(call("StartConfigured", {folder(), options}).error, "error.runtimeMode");
  EXPECT_EQ(loadProjectOptions(site_.path()), after);
}

TEST_F(AppTest, LogsShowTheLastApacheConfigFailureThenTheBackEndsLogs) {
  EXPECT_EQ(ok("GetLogs"), "");
  // The blank and the line breaks around the message belong to the test: GetLogs has to trim them.
  backendFailure_ = "error.apacheConfig:  \n/site/.htaccess: Invalid command 'Foo'\n";
  const Json apache = {folder(), {{"mode", "apache"}}};
  EXPECT_EQ(call("StartConfigured", apache).error, backendFailure_);
  EXPECT_EQ(ok("GetLogs"), "/site/.htaccess: Invalid command 'Foo'");

  backendFailure_ = "error.runtimeStart: exit 1";
  call("StartConfigured", apache);
  EXPECT_EQ(ok("GetLogs"), "") << "the next attempt clears the detail";

  backendFailure_.clear();
  std::string runtime(40000, 'r');
  // The mark sits at 40000 - 32768 = 7232, the first byte of the last 32768. The logs begin with
  // "S" only if exactly that much of the file's end is shown.
  runtime.replace(runtime.size() - 32768, 1, "S");
  session_.write("runtime.log", runtime);
  session_.write("apache-error.log", "apache tail");
  ok("StartConfigured", apache);
  std::string logs = ok("GetLogs");
  // 11 is the length of "apache tail", which follows the run time's log with nothing in between.
  EXPECT_EQ(logs.size(), 32768u + 11u);
  EXPECT_TRUE(logs.starts_with("Srrr"));
  EXPECT_TRUE(logs.ends_with("rapache tail"));

  // The log files still lie in session_, so an empty answer means that the static project no
  // longer looks there.
  ok("StartConfigured", {folder(), {{"mode", "static"}}});
  EXPECT_TRUE(ok("GetLogs").get<std::string>().empty()) << "a static project has no logs";
}

TEST_F(AppTest, FolderDialogs) {
  // Cancelled: nothing starts; the dialog is titled in the current language.
  EXPECT_EQ(ok("ChooseFolder")["revision"], 0);
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].title, catalogs().byLanguage[0].at("dialog.folder"));

  // One answer is used up per dialog, in order; with none left the dialog counts as cancelled, as
  // in the first call.
  shell_.answers = {fail("no display"), fail("no display"), fail("no display")};
  EXPECT_EQ(call("ChooseFolder").error, "error.dialog");
  EXPECT_EQ(call("PickFolder").error, "error.dialog");
  EXPECT_EQ(call("ChooseMappingTarget", {true}).error, "no display") << "the shell's own text";

  shell_.answers = {folder()};
  // The outer braces are the argument list and the inner ones its single argument, the options
  // object; the folder comes from the dialog.
  auto started = ok("ChooseConfigured", {{{"entryPath", "page.html"}}});
  EXPECT_EQ(started["folder"], folder());
  EXPECT_EQ(loadProjectOptions(site_.path()).entryPath, "page.html");

  shell_.answers = {"/picked", "/picked/file.txt"};
  EXPECT_EQ(ok("PickFolder"), "/picked");
  EXPECT_EQ(shell_.dialogs.back().startFolder, folder()) << "opens at the served folder";
  EXPECT_EQ(ok("ChooseMappingTarget", {false}), "/picked/file.txt");
  EXPECT_EQ(shell_.dialogs.back().kind, "file");
  EXPECT_EQ(shell_.dialogs.back().title, "");
}

TEST_F(AppTest, RefreshNetworksAlwaysAnnounces) {
  auto state = ok("RefreshNetworks");
  EXPECT_EQ(state["revision"], 0);
  auto events = shell_.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, state);
}

TEST_F(AppTest, LanguageChangesAreStoredAndAnnounced) {
  EXPECT_EQ(ok("SetLanguage", {"fr"}), (nlohmann::ordered_json{{"preference", "fr"}, {"language", "fr"}}));
  auto events = shell_.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "language:changed");
  // A refused language sends no event and leaves the stored "fr" in place.
  EXPECT_EQ(call("SetLanguage", {"fr-FR"}).error, "error.settings");
  EXPECT_TRUE(shell_.takeEvents().empty());
  EXPECT_EQ(ok("GetLanguage")["preference"], "fr");
}

TEST_F(AppTest, HttpsOnTheNetworkIsRememberedAndRemovingTheAuthorityTurnsItOff) {
  EXPECT_EQ(ok("SetHttpsOnNetwork", {true})["httpsPort"], 0) << "nothing is served yet";
  EXPECT_EQ(shell_.takeEvents().size(), 1u);
  app_.reset();  // the next App reads the switch from the settings file
  auto started = ok("StartFolder", {folder()});
  // This start also made the authority, whose key is checked next.
  EXPECT_NE(started["httpsPort"], 0);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "tls" / "local-ca.key"));

  auto removed = ok("RemoveLocalCa");
  EXPECT_EQ(removed["httpsPort"], 0);
  EXPECT_TRUE(removed["running"]) << "plain HTTP goes on";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data" / "tls"));
  app_.reset();
  // Had the removal not switched HTTPS off in the settings, this start would bring up an HTTPS
  // port again.
  EXPECT_EQ(ok("StartFolder", {folder()})["httpsPort"], 0);
  EXPECT_EQ(call("SetHttpsOnNetwork", {"yes"}).ok, false);
}

TEST_F(AppTest, InspectsOnlyInsideTheProject) {
  site_.makeDir("public");
  auto inspection = ok("InspectFolder", {folder()});
  EXPECT_EQ(inspection["entry"], "index.html");
  EXPECT_EQ(inspection["children"][0]["name"], "public");
  auto inside = ok("InspectProjectFolder", {folder(), pathText(site_.path() / "public")});
  // Compares the text, so the order of the keys counts too. Json(...).dump() quotes and escapes
  // the path as the answer does.
  EXPECT_EQ(inside.dump(), R"({"folder":)" + Json(pathText(site_.path() / "public")).dump() +
                               R"(,"entry":"","children":[],"files":[],"savedEntry":""})");
  test::TempDir outside;
  EXPECT_EQ(call("InspectProjectFolder", {folder(), pathText(outside.path())}).error, "error.entryFile");
}

TEST_F(AppTest, UpdateCheckFailsQuietlyAndOpensTheEditionsPage) {
  // A check that cannot reach its address is not an error: it answers that nothing is available,
  // with an empty latest version.
  EXPECT_EQ(ok("CheckForUpdates"),
            (nlohmann::ordered_json{{"available", false}, {"current", "1.0.0"}, {"latest", ""}}));
  ok("OpenUpdatePage");
  EXPECT_EQ(shell_.opened, std::vector<std::string>{std::string(updatePageAddress("free"))});
}

}  // namespace
}  // namespace tamso
