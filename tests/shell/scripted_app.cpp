// The desktop shell around a scripted application, so the shell's tests can see exactly what
// reached the application and steer what it answers. Every call is appended to the file named by
// TAMSO_TEST_LOG as "<operation> <arguments as JSON>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "shell/desktop_shell.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One if-chain in call matches operations by name, and what they change is held in running_ and
// revision_. These two are read and written under mutex_, which record takes as well. The mutex is
// not recursive, so no method may call state or record while it holds the lock.
class ScriptedApp final : public tamso::ShellClient {
 public:
  void startup(tamso::Shell& shell) override {
    // Kept for show and call, which go through this pointer without a check, so startup has to run
    // before either of them.
    shell_ = &shell;
    // Under WebDriver the test did not start us itself, so it learns our id here.
    record("startup", json::array({::getpid()}));
  }
  bool beforeClose() override { return false; }
  void shutdown() override { record("shutdown", json::array()); }
  void show() override {
    record("show", json::array());
    shell_->showWindow();
  }
  tamso::CallResult call(std::string_view operation, const json& arguments) override {
    // Logged before the name is matched, so an unknown operation leaves its line as well.
    record(operation, arguments);
    if (operation == "GetState") return ok(state());
    if (operation == "ToggleServer") return toggle();
    if (operation == "GetLanguage" || operation == "SetLanguage")
      return ok({{"preference", "auto"}, {"language", "en"}});
    if (operation == "GetProjectOptions")
      return ok({{"mode", "auto"}, {"entryPath", ""}, {"phpHtml", false}, {"mappings", json::array()}});
    if (operation == "CheckForUpdates") return ok({{"available", false}, {"current", "1.0.0"}, {"latest", "1.0.0"}});
    if (operation == "Echo") return ok(arguments);
    // The first argument comes back as the error text: ["boom"] gives the error "boom". An empty
    // array makes at(0) throw instead.
    if (operation == "Fail") return {.ok = false, .value = {}, .error = arguments.at(0).get<std::string>()};
    if (operation == "Emit") return emitted(arguments);
    if (operation == "ChooseMappingTarget") return chosen(arguments.at(0).get<bool>());
    if (operation == "CopyURL") return done(shell_->copyText(arguments.at(0).get<std::string>()));
    if (operation == "QuitApp") {
      shell_->quit();
      return ok(nullptr);
    }
    return {.ok = false, .value = {}, .error = "error.unknownOperation"};
  }

 private:
  static tamso::CallResult ok(ordered_json value) { return {.ok = true, .value = std::move(value), .error = {}}; }
  // Success becomes a JSON null, and a failure passes on only its text.
  static tamso::CallResult done(const tamso::Result<void>& result) {
    return result ? ok(nullptr) : tamso::CallResult{.ok = false, .value = {}, .error = result.error().text()};
  }

  // Takes the lock itself, so the caller must not hold it. No server runs behind these values: the
  // port and address are fixed text that follows running_.
  ordered_json state() {
    std::lock_guard lock(mutex_);
    return {{"revision", revision_},
            {"running", running_},
            {"folder", "/srv/site"},
            {"folderName", "site"},
            {"port", running_ ? 8080 : 0},
            {"localUrl", running_ ? "http://localhost:8080/" : ""},
            {"networks", json::array()},
            {"warning", ""},
            {"error", ""},
            {"mode", "static"},
            {"logPath", ""},
            {"diagnostics", json::array()},
            {"devices", json::array()},
            {"https", false},
            {"httpsPort", 0},
            {"localHttpsUrl", ""},
            {"caFingerprint", ""}};
  }
  tamso::CallResult toggle() {
    {
      // The inner block releases the lock before state takes the same mutex again; holding it any
      // longer would deadlock.
      std::lock_guard lock(mutex_);
      running_ = !running_;
      ++revision_;
    }
    auto current = state();
    // The event and the answer carry the same object. The first toggle turns revision 1 into 2 and
    // running into true.
    shell_->emit("server:state", current);
    return ok(current);
  }
  tamso::CallResult emitted(const json& arguments) {
    // Needs two arguments, the event's name and its data; at throws when either is missing.
    shell_->emit(arguments.at(0).get<std::string>(), ordered_json(arguments.at(1)));
    return ok(nullptr);
  }
  tamso::CallResult chosen(bool directory) {
    auto path =
        directory ? shell_->chooseFolder("Choose a target folder", "") : shell_->chooseFile("Choose a target file");
    // Logged once the dialog has answered, so this line follows the call's own. A failure has
    // "error: " before its text, which sets it apart from a path.
    record("chosen", json::array({path ? *path : "error: " + path.error().text()}));
    return path ? ok(*path) : tamso::CallResult{.ok = false, .value = {}, .error = path.error().text()};
  }
  void record(std::string_view what, const json& arguments) {
    // Keeps lines from different threads from mixing. Without the variable nothing is logged and
    // the calls answer as usual.
    std::lock_guard lock(mutex_);
    const char* path = std::getenv("TAMSO_TEST_LOG");
    if (path == nullptr) return;
    // Opened and closed again for each line, so a call's line is in the file before its answer
    // goes out and a test can read it at once.
    std::ofstream log(path, std::ios::app);
    log << what << ' ' << arguments.dump() << std::endl;
  }

  tamso::Shell* shell_ = nullptr;
  std::mutex mutex_;
  bool running_ = false;
  int revision_ = 1;
};

}  // namespace

// Each test gets its own key, so tests running side by side do not hand over to each other.
std::string instanceKey() {
  const char* key = std::getenv("TAMSO_TEST_INSTANCE");
  return key ? key : "tamso-server-shell-test";
}

int main(int argc, char** argv) {
  ScriptedApp app;
  tamso::WindowSettings settings{.title = "Tamso Server",
                                 .width = 720,
                                 .height = 860,
                                 .minWidth = 540,
                                 .minHeight = 420,
                                 .background = {247, 248, 250},
                                 .instanceKey = instanceKey()};
  // The shell works on app by reference, so app is declared before the run and outlives it.
  auto ran = tamso::runDesktopShell(settings, app, argc, argv);
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
  return ran ? 0 : 1;
}
