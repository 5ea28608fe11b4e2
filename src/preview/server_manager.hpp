#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/listener.hpp"
#include "locale/localizer.hpp"
#include "platform/error.hpp"
#include "preview/https_listener.hpp"
#include "preview/server_state.hpp"
#include "project/project_options.hpp"

namespace tamso {

// A run time started for a back-end project, as the manager needs it.
struct StartedBackend {
  std::shared_ptr<http::ManagedHandler> handler;  // the proxy; closing it ends the process
  std::filesystem::path directory;                // the session folder with the logs
  std::function<bool()> ended;                    // the process has ended; never waits
  std::function<bool()> configErrorLogged;        // its logs report an .htaccess error
  std::vector<std::string> diagnostics;           // message keys the start found worth showing
};

using BackendStarter =
    std::function<Result<StartedBackend>(const std::filesystem::path& folder, const ProjectOptions& options)>;
using NetworkLister = std::function<std::vector<NetworkURL>(int port, std::string_view entryPath)>;

// What a manager is built from; the defaults are the real ones.
struct ServerManagerSetup {
  int64_t firstPort = 8080;
  int64_t lastPort = 8180;
  BackendStarter startBackend;      // none: back-end modes report their run time missing
  NetworkLister networks;           // none: the PC's own LAN addresses
  std::filesystem::path tlsFolder;  // the local authority's folder; empty: "tls" in the data folder
  // How often a running TLS side checks its certificate (see HttpsListener).
  std::chrono::milliseconds renewalCheck = std::chrono::hours(1);
};

// A failed operation still returns the current state.
using StateReply = Reply<ServerState>;

// Owns the one preview server and its published state. Every public operation holds the lock
// for its whole length, slow steps included (validation, a back end's start, a graceful stop),
// so operations never interleave. A start that fails changes nothing while a folder is served;
// with none served, the folder it tried stays on show, stopped.
class ServerManager {
 public:
  // `catalogs` must outlive the manager: its localizer and the phones' certificate page read them.
  explicit ServerManager(const Catalogs& catalogs, ServerManagerSetup setup = {});
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  StateReply Start(std::string_view folder);
  StateReply StartProject(std::string_view folder, const ProjectOptions& options);
  ServerState Stop();
  // Never waits for a start or stop in progress: it then answers the last state published.
  ServerState State();
  ServerState RefreshNetworks();
  // "HTTPS on the network": while on, every session is served over TLS as well, on the next
  // free port of the range, with a certificate of the local authority (made on first use).
  StateReply setHttps(bool on);
  // Turns HTTPS off and deletes the local authority's key and certificates.
  StateReply removeLocalAuthority();
  // The options of the last successful start as validation settled them: a concrete mode and
  // the mappings in normal form, which is how they are saved for the folder.
  [[nodiscard]] ProjectOptions project();

  // The ports a session may listen on; fixed for the manager's life.
  [[nodiscard]] std::pair<int64_t, int64_t> portRange() const { return {firstPort_, lastPort_}; }

  // Shared with every static handler and the language preference.
  [[nodiscard]] Localizer& locale() { return locale_; }

 private:
  struct Session;
  struct NewHandler;

  // A copy of the state, also published for queries that find the manager busy.
  ServerState stateLocked();
  void followStaticFolder();
  void followBackend();
  void followDevices();
  void followHttps();
  void endSession(std::chrono::milliseconds grace, std::string error);
  Result<NewHandler> makeHandler(const std::filesystem::path& folder, const ProjectOptions& options);
  Result<NewHandler> makeProjectHandler(const std::filesystem::path& folder, const ProjectOptions& options);
  Result<int64_t> install(NewHandler handler);
  void serve(const std::shared_ptr<Session>& session, http::Listener listener);
  void stopOnItsOwn(const std::shared_ptr<Session>& session);
  Result<void> startHttps(Session& session);
  void showHttps();
  void markStopped(std::string error);
  void showStopped(const std::filesystem::path& folder);

  mutable std::mutex mu_;
  ServerState state_;
  // The last state an operation returned: what a query gets while a start or stop is under way,
  // so that the window never waits on a swap.
  std::mutex publishedMu_;
  ServerState published_;
  std::shared_ptr<Session> active_;
  int64_t firstPort_;
  int64_t lastPort_;
  ProjectOptions project_;
  const Catalogs& catalogs_;
  Localizer locale_;
  BackendStarter startBackend_;
  NetworkLister networks_;
  HttpsSetup https_;
  bool httpsOn_ = false;

  // Serving threads finish on their own; the destructor waits for them.
  std::mutex servingMu_;
  std::condition_variable servingDone_;
  int servingThreads_ = 0;
};

}  // namespace tamso
