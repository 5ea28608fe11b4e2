#pragma once

#include <atomic>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "app/update.hpp"
#include "locale/catalogs.hpp"
#include "locale/language_preferences.hpp"
#include "platform/error.hpp"
#include "preview/phone_checks.hpp"
#include "preview/server_manager.hpp"
#include "project/folder_selection.hpp"
#include "project/project_options.hpp"

namespace tamso {

// What a URL mapping publishes: one file, or a whole folder.
enum class MappingTarget { kFile, kFolder };

// What a page call answers: the operation's JSON result, or, when its last result is a
// non-empty error, only that error's text.
struct CallResult {
  bool ok = true;
  nlohmann::ordered_json value;  // when ok
  std::string error;             // when not ok
};

// The application object: the one server manager, the language preference, and every operation
// the page may call. Shells call the lifecycle hooks and hand page calls to `call`, each on a
// thread of their own; starts, stops, the reading of logs and the shutdown take turns under
// the operation lock.
class App {
 public:
  // The server manager's setup lets a shell wire in the back-end starter; tests point the
  // ports and the update check somewhere harmless.
  explicit App(const Catalogs& catalogs, ServerManagerSetup setup = {},
               UpdateCheckSettings updates = productUpdateCheck());
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stores the shell; events and `show` wait for this.
  void startup(Shell& shell);
  // Closing is never prevented.
  bool beforeClose() { return false; }
  // Refuses every later start, then stops the server (and so any back end).
  void shutdown();
  // For a second launch: brings the window forward once `startup` has run, unless quitting.
  void show();
  // Sends "server:state" once the shell is known and while not quitting.
  void notify(const ServerState& state);

  // Looks the operation up by name, converts the JSON arguments to its declared types (a wrong
  // count or type is refused with an error text, never a crash), and runs it.
  CallResult call(std::string_view operation, const nlohmann::json& arguments);

  // The operations the page calls by these names.
  ServerState GetState();
  StateReply StartFolder(std::string_view folder);
  StateReply ChooseFolder();
  StateReply ToggleServer();
  ServerState RefreshNetworks();
  Result<void> OpenPreview();
  Result<void> CopyURL(std::string_view url);
  StateReply StartConfigured(std::string_view folder, const ProjectOptions& options);
  StateReply ChooseConfigured(const ProjectOptions& options);
  ProjectOptions GetProjectOptions();
  std::string GetLogs();
  // A failing dialog gives the shell's own text, not a message key.
  Result<std::string> ChooseMappingTarget(MappingTarget target);
  LanguageSettings GetLanguage();
  Reply<LanguageSettings> SetLanguage(std::string_view preference);
  void QuitApp();
  Result<FolderInspection> InspectFolder(std::string_view path);
  Result<std::string> PickFolder();
  Result<FolderInspection> InspectProjectFolder(std::string_view root, std::string_view folder);
  StateReply StartEntry(std::string_view folder, std::string_view entryPath);
  UpdateStatus CheckForUpdates();
  void OpenUpdatePage();
  // "HTTPS on the network", an app-wide switch kept in the settings file.
  StateReply SetHttpsOnNetwork(bool on);
  // Deletes the local authority's key and certificates and turns the switch off.
  StateReply RemoveLocalCa();
  // "My phone can't connect": what the PC can see of the way to `url`, one of the running
  // server's network addresses.
  Result<std::vector<PhoneCheck>> CheckPhoneConnection(std::string_view url);

 private:
  // Null until `startup`.
  Shell* shell() const { return shell_.load(); }
  // For operations that need the window: page calls only come once it exists, so this waits
  // for `startup` rather than fail.
  Shell& window();
  // The start operations' common frame: the lock is held, quitting refuses, the failure detail
  // is remembered and every change of the state announced.
  template <typename Start>
  StateReply startLocked(Start&& start);
  // Runs `change` of the HTTPS switch under the operation lock, stores `on` and announces the state.
  template <typename Change>
  StateReply changeHttps(bool on, Change&& change);
  // The folder dialog titled in the current language, opening at the served folder.
  Result<std::string> chooseProjectFolder(const ServerState& state);
  void rememberStartFailure(const std::optional<Error>& error);

  ServerManager server_;
  std::mutex operation_;
  std::atomic<Shell*> shell_{nullptr};
  std::latch ready_{1};
  std::atomic<bool> quitting_{false};
  LanguagePreferences languages_;
  std::string startFailureLog_;  // guarded by operation_
  UpdateCheckSettings updates_;
};

}  // namespace tamso
