#include "app/app.hpp"

#include <algorithm>

#include "app/backend_starter.hpp"
#include "app/operations.hpp"
#include "backend/backend_logs.hpp"
#include "platform/path_text.hpp"
#include "platform/resource_limits.hpp"
#include "platform/user_folders.hpp"
#include "project/project.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

// Back-end projects run in the real run times unless the caller brought its own starter.
ServerManagerSetup withRunTimes(ServerManagerSetup setup) {
  if (!setup.startBackend) setup.startBackend = runtimeBackendStarter();
  return setup;
}

constexpr std::string_view kHttpsSetting = "httpsOnNetwork";

}  // namespace

App::App(const Catalogs& catalogs, ServerManagerSetup setup, UpdateCheckSettings updates)
    : server_(catalogs, withRunTimes(std::move(setup))),
      languages_(languageSettingsPath(), systemDisplayLanguage(), server_.locale()),
      updates_(std::move(updates)) {
  server_.setHttps(storedSetting(languageSettingsPath(), kHttpsSetting) == true);
  // Every connection from the LAN costs a descriptor or two; the preview server's caps are
  // set from the limit in force when it starts.
  raiseOpenFileLimit();
}

void App::startup(Shell& shell) {
  // A shell starts the App once; a repeated call must not count the latch below zero.
  if (shell_.exchange(&shell) == nullptr) ready_.count_down();
}

void App::shutdown() {
  // Set before the lock, so a start queued behind the stop finds it and refuses.
  quitting_ = true;
  std::lock_guard lock(operation_);
  server_.Stop();
}

void App::show() {
  Shell& shell = window();
  if (!quitting_) shell.showWindow();
}

Shell& App::window() {
  ready_.wait();
  return *shell_.load();
}

void App::notify(const ServerState& state) {
  Shell* target = shell();
  if (target && !quitting_) target->emit("server:state", state);
}

CallResult App::call(std::string_view operation, const nlohmann::json& arguments) {
  return callOperation(*this, operation, arguments);
}

template <typename Start>
StateReply App::startLocked(Start&& start) {
  std::lock_guard lock(operation_);
  if (quitting_) return {server_.State(), Error("error.quitting")};
  const uint64_t before = server_.State().revision;
  StateReply reply = start();
  rememberStartFailure(reply.error);
  // A failed start may change the state too: with nothing served, its folder stays on show.
  if (reply.value.revision != before) notify(reply.value);
  return reply;
}

template <typename Change>
StateReply App::changeHttps(bool on, Change&& change) {
  std::lock_guard lock(operation_);
  if (quitting_) return {server_.State(), Error("error.quitting")};
  StateReply reply = change();
  // The choice is kept even when the listener could not start: the next start tries again,
  // and the state's diagnostics say why meanwhile.
  if (!storeSetting(languageSettingsPath(), kHttpsSetting, on) && !reply.error) reply.error = Error("error.settings");
  notify(reply.value);
  return reply;
}

StateReply App::SetHttpsOnNetwork(bool on) {
  return changeHttps(on, [&] { return server_.setHttps(on); });
}

StateReply App::RemoveLocalCa() {
  return changeHttps(false, [&] { return server_.removeLocalAuthority(); });
}

void App::rememberStartFailure(const std::optional<Error>& error) {
  startFailureLog_.clear();
  if (error && error->key == "error.apacheConfig") startFailureLog_ = trimmed(error->detail, " \t\r\n\v\f");
}

ServerState App::GetState() { return server_.State(); }

StateReply App::StartFolder(std::string_view folder) {
  return startLocked([&] { return server_.Start(folder); });
}

Result<std::string> App::chooseProjectFolder(const ServerState& state) {
  auto chosen = window().chooseFolder(server_.locale().text("dialog.folder"), state.folder);
  if (!chosen) return fail("error.dialog", chosen.error().cause);
  return chosen;
}

StateReply App::ChooseFolder() {
  ServerState state = server_.State();
  auto chosen = chooseProjectFolder(state);
  if (!chosen) return {std::move(state), chosen.error()};
  if (chosen->empty()) return {server_.State(), std::nullopt};
  return StartFolder(*chosen);
}

StateReply App::ToggleServer() {
  return startLocked([&]() -> StateReply {
    ServerState state = server_.State();
    if (state.running) return {server_.Stop(), std::nullopt};
    // Starting the last folder by its path loads the options saved for it.
    return server_.Start(state.folder);
  });
}

ServerState App::RefreshNetworks() {
  ServerState state = server_.RefreshNetworks();
  notify(state);
  return state;
}

Result<void> App::OpenPreview() {
  ServerState state = server_.State();
  if (!state.running) return fail("error.openStopped");
  (void)window().openURL(state.localUrl);
  return {};
}

Result<void> App::CopyURL(std::string_view url) {
  // Only the state's own addresses: the page must not turn this into a general clipboard.
  ServerState state = server_.State();
  bool known = url == state.localUrl || (!state.localHttpsUrl.empty() && url == state.localHttpsUrl) ||
               std::ranges::any_of(state.networks, [&](const NetworkURL& network) {
                 return network.url == url || (!network.httpsUrl.empty() && network.httpsUrl == url);
               });
  if (!state.running || !known) return fail("error.copyStopped");
  if (!window().copyText(url)) return fail("error.copy");
  return {};
}

Result<std::vector<PhoneCheck>> App::CheckPhoneConnection(std::string_view url) {
  // Only the state's own addresses: the page must not turn this into a probe of any machine.
  ServerState state = server_.State();
  // The URLs are listed with their final slash; one typed or copied without it names the same.
  bool known = std::ranges::any_of(state.networks, [&](const NetworkURL& network) {
    return network.url == url || network.url == std::string(url) + "/";
  });
  if (!state.running || !known) return fail("error.checkStopped");
  auto [first, last] = server_.portRange();
  PreviewPorts ports{
      .listening = {static_cast<int>(state.port)}, .first = static_cast<int>(first), .last = static_cast<int>(last)};
  if (state.httpsPort != 0) ports.listening.push_back(static_cast<int>(state.httpsPort));
  // Interfaces that cannot be listed leave every address "gone", which the rows then say.
  const std::vector<NetworkInterface> interfaces = listNetworkInterfaces().value_or(std::vector<NetworkInterface>{});
  return checkPhoneConnection(state, url, interfaces, ports);
}

StateReply App::StartConfigured(std::string_view folder, const ProjectOptions& options) {
  return startLocked([&] {
    StateReply reply = server_.StartProject(folder, options);
    if (!reply.error) {
      // The mode stays as the user chose it so detection runs again next time; only the
      // mappings are stored as validation normalised them. A failed save costs nothing now.
      ProjectOptions saved = options;
      saved.mappings = server_.project().mappings;
      (void)saveProjectOptions(textPath(folder), saved);
    }
    return reply;
  });
}

StateReply App::ChooseConfigured(const ProjectOptions& options) {
  ServerState state = server_.State();
  auto chosen = chooseProjectFolder(state);
  if (!chosen) return {server_.State(), chosen.error()};
  if (chosen->empty()) return {server_.State(), std::nullopt};
  return StartConfigured(*chosen, options);
}

ProjectOptions App::GetProjectOptions() {
  std::string folder = server_.State().folder;
  return folder.empty() ? ProjectOptions{} : loadProjectOptions(folder);
}

std::string App::GetLogs() {
  std::lock_guard lock(operation_);
  if (!startFailureLog_.empty()) return startFailureLog_;
  std::string logPath = server_.State().logPath;
  return logPath.empty() ? std::string{} : tailLogs(textPath(logPath));
}

Result<std::string> App::ChooseMappingTarget(MappingTarget target) {
  return target == MappingTarget::kFolder ? window().chooseFolder("", "") : window().chooseFile("");
}

LanguageSettings App::GetLanguage() { return languages_.get(); }

Reply<LanguageSettings> App::SetLanguage(std::string_view preference) {
  auto reply = languages_.set(preference);
  if (Shell* target = shell(); target && !reply.error) target->emit("language:changed", reply.value);
  return reply;
}

void App::QuitApp() {
  quitting_ = true;
  if (Shell* target = shell()) target->quit();
}

Result<FolderInspection> App::InspectFolder(std::string_view path) { return inspectFolder(path); }

Result<std::string> App::PickFolder() { return chooseProjectFolder(server_.State()); }

Result<FolderInspection> App::InspectProjectFolder(std::string_view root, std::string_view folder) {
  if (!withinProject(textPath(root), textPath(folder))) return fail("error.entryFile");
  return inspectFolder(folder);
}

StateReply App::StartEntry(std::string_view folder, std::string_view entryPath) {
  ProjectOptions options = loadProjectOptions(textPath(folder));
  options.entryPath = entryPath;
  return StartConfigured(folder, options);
}

UpdateStatus App::CheckForUpdates() { return checkUpdates(updates_); }

void App::OpenUpdatePage() { (void)window().openURL(updatePageAddress(updates_.edition)); }

}  // namespace tamso
