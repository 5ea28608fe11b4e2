#include "preview/server_manager.hpp"

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "platform/confined_dir.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/user_folders.hpp"
#include "preview/ca_page.hpp"
#include "preview/folder_handler.hpp"
#include "preview/host_check.hpp"
#include "preview/https_listener.hpp"
#include "preview/live_reload.hpp"
#include "preview/request_path.hpp"
#include "preview/switch_handler.hpp"
#include "project/project.hpp"
#include "project/project_diagnostics.hpp"
#include "project/project_entry.hpp"
#include "tls/local_ca.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {
constexpr auto kGracefulStop = std::chrono::seconds(2);
constexpr std::string_view kConfigErrorLogged = "server.apacheConfigError";
constexpr std::string_view kFolderGone = "warning.folderGone";
constexpr std::string_view kHttpsUnavailable = "server.httpsUnavailable";
constexpr std::string_view kLiveReloadPartial = "server.liveReloadPartial";

std::string localURL(int64_t port, std::string_view entryPath) {
  return "http://localhost:" + std::to_string(port) + "/" + entryURLPath(entryPath);
}

// The address of a network's "http://<address>:<port>/..." URL.
std::string_view urlAddress(std::string_view url) {
  url.remove_prefix(std::min(url.size(), std::string_view("http://").size()));
  return url.substr(0, url.find(':'));
}

// "http://<host>:<port>/<path>" as "https://<host>:<httpsPort>/<path>".
std::string httpsTwin(std::string_view url, int64_t port, int64_t httpsPort) {
  constexpr std::string_view kScheme = "http://";
  std::string portPart = ":" + std::to_string(port) + "/";
  size_t at = url.find(portPart);
  if (!url.starts_with(kScheme) || at == std::string_view::npos) return {};
  return "https://" + std::string(url.substr(kScheme.size(), at - kScheme.size())) + ":" + std::to_string(httpsPort) +
         std::string(url.substr(at + portPart.size() - 1));
}
}  // namespace

// One listening server and the switch that is its only handler; lives until the server stops.
struct ServerManager::Session {
  explicit Session(const Catalogs& catalogs) : caPage(switcher, catalogs) {}

  SwitchHandler switcher;
  CaPage caPage;  // ahead of the project: its reserved paths are dot paths no project serves
  HostCheck hostCheck{caPage};
  DeviceLog devices;
  // Outermost, so that a phone whose requests are refused for their Host shows that it failed.
  DeviceTracker deviceTracker{hostCheck, devices};
  std::unique_ptr<http::HttpServer> server = std::make_unique<http::HttpServer>(deviceTracker);
  int64_t port = 0;
  uint64_t devicesShown = 0;  // the log's changes when the state last took its list
  // Declared after the server, which it hands its clients to, so that it ends first.
  std::unique_ptr<HttpsListener> https;
  std::optional<StartedBackend> backend;  // set while the switch holds a back end
  std::shared_ptr<FolderHandler> folder;  // set while the switch holds a static folder
  std::string warning;                    // the start's own warning, shown again once a gone folder is back
};

// The handler a start made, with what the state needs to know of it.
struct ServerManager::NewHandler {
  std::shared_ptr<http::ManagedHandler> handler;
  std::optional<StartedBackend> backend;
  std::shared_ptr<FolderHandler> folder;
  std::string warning;
  std::string logPath;
  std::vector<std::string> diagnostics;  // of the start itself, beside the project's own
};

ServerManager::ServerManager(const Catalogs& catalogs, ServerManagerSetup setup)
    : firstPort_(setup.firstPort),
      lastPort_(setup.lastPort),
      catalogs_(catalogs),
      locale_(catalogs),
      startBackend_(std::move(setup.startBackend)),
      networks_(std::move(setup.networks)),
      https_{setup.tlsFolder.empty() ? lastingDataDirectory() / "tls" : std::move(setup.tlsFolder), setup.firstPort,
             setup.lastPort, setup.renewalCheck} {
  if (!networks_) {
    networks_ = [](int port, std::string_view entryPath) { return projectNetworkURLs(port, entryPath); };
  }
  locale_.set("en");
}

ServerManager::~ServerManager() {
  Stop();
  std::unique_lock lock(servingMu_);
  servingDone_.wait(lock, [this] { return servingThreads_ == 0; });
}

StateReply ServerManager::Start(std::string_view folder) {
  // The options file belongs to exactly this path text, as the user gave it.
  return StartProject(folder, loadProjectOptions(textPath(folder)));
}

StateReply ServerManager::StartProject(std::string_view folder, const ProjectOptions& options) {
  std::lock_guard lock(mu_);
  auto failed = [this](Error error) { return StateReply{stateLocked(), std::move(error)}; };
  if (folder.empty()) return failed(Error("error.folderRequired"));
  auto absolute = cleanAbsolutePath(folder);
  if (!absolute) return failed(Error("error.folderPath"));
  auto info = entryInfo(*absolute);
  if (!info) return failed(Error("error.folderOpen"));
  if (!info->folder()) return failed(Error("error.notFolder"));
  auto failedToRun = [&](Error error) {
    showStopped(*absolute);
    return failed(std::move(error));
  };
  auto validated = validateProject(*absolute, options);
  if (!validated) return failedToRun(validated.error());
  auto handler = makeHandler(*absolute, *validated);
  if (!handler) return failedToRun(handler.error());
  std::string warning = handler->warning;
  std::string logPath = handler->logPath;
  std::vector<std::string> startDiagnostics = std::move(handler->diagnostics);
  if (handler->backend) std::ranges::copy(handler->backend->diagnostics, std::back_inserter(startDiagnostics));
  auto port = install(std::move(*handler));
  if (!port) return failedToRun(port.error());

  project_ = *validated;
  ServerState next;
  next.revision = state_.revision + 1;
  next.running = true;
  next.folder = pathText(*absolute);
  next.folderName = pathText(absolute->filename());
  next.port = *port;
  next.localUrl = localURL(*port, project_.entryPath);
  next.networks = networks_(static_cast<int>(*port), project_.entryPath);
  next.warning = std::move(warning);
  next.mode = project_.mode;
  next.logPath = std::move(logPath);
  next.diagnostics = projectDiagnostics(*absolute, project_);
  next.diagnostics.insert(next.diagnostics.end(), startDiagnostics.begin(), startDiagnostics.end());
  active_->devicesShown = active_->devices.changes();
  next.devices = active_->devices.devices();  // a swap keeps the session, and so its devices
  state_ = std::move(next);
  showHttps();
  return {stateLocked(), std::nullopt};
}

// With nothing served, a folder that could not be run stays on show, stopped, so that it can be
// started again with other options; a served folder is never given up for one that failed.
void ServerManager::showStopped(const fs::path& folder) {
  if (active_ || state_.folder == pathText(folder)) return;
  ServerState next;
  next.revision = state_.revision + 1;
  next.folder = pathText(folder);
  next.folderName = pathText(folder.filename());
  state_ = std::move(next);
}

ProjectOptions ServerManager::project() {
  std::lock_guard lock(mu_);
  return project_;
}

// The project's handler, wrapped for live reload when the options ask for it: the wrapper then
// stands for the project everywhere (closing it closes the project's handler, a back end's too).
Result<ServerManager::NewHandler> ServerManager::makeHandler(const fs::path& folder, const ProjectOptions& options) {
  auto made = makeProjectHandler(folder, options);
  if (!made || !options.liveReload) return made;
  // A back end routes its own URLs: which URL shows one of its files is its own affair.
  std::vector<ReloadSource> sources{{folder, made->backend ? std::nullopt : std::optional<std::string>("")}};
  for (const URLMapping& mapping : options.mappings.value_or(std::vector<URLMapping>{})) {
    sources.push_back({textPath(mapping.target), mapping.url});
  }
  auto live = std::make_shared<LiveReloadHandler>(made->handler, std::move(sources));
  if (!live->watchesEverything()) made->diagnostics.emplace_back(kLiveReloadPartial);
  made->handler = live;
  if (made->backend) made->backend->handler = live;
  return made;
}

Result<ServerManager::NewHandler> ServerManager::makeProjectHandler(const fs::path& folder,
                                                                    const ProjectOptions& options) {
  if (options.mode != "static") {
    if (!startBackend_) return fail("error.runtimeMissing", options.mode);
    auto backend = startBackend_(folder, options);
    if (!backend) return std::unexpected(backend.error());
    return NewHandler{backend->handler, *backend, nullptr, {}, pathText(backend->directory)};
  }
  // An entry page the static handler would refuse (server code, a secret name) cannot be previewed.
  if (!options.entryPath.empty() && !staticRequestPath("/" + options.entryPath)) return fail("error.entryFile");
  auto root = ConfinedDir::open(folder);
  if (!root) return fail("error.folderRead");
  std::string warning = options.entryPath.empty() ? folderWarning(*root) : std::string{};
  MissingPages missing{options.singlePageApp, options.entryPath};
  auto handler = std::make_shared<FolderHandler>(folder, std::move(*root), locale_, std::move(missing));
  return NewHandler{handler, std::nullopt, handler, std::move(warning), {}};
}

// Swaps the handler into the running session, or listens on a new one; the port served.
Result<int64_t> ServerManager::install(NewHandler handler) {
  if (active_) {
    active_->backend = std::move(handler.backend);
    active_->folder = std::move(handler.folder);
    active_->warning = handler.warning;
    active_->switcher.replace(std::move(handler.handler));
    return active_->port;
  }
  auto listener = http::listenAvailable(firstPort_, lastPort_);
  if (!listener) {
    handler.handler->close();  // for a back end this ends its process
    return std::unexpected(listener.error());
  }
  auto session = std::make_shared<Session>(catalogs_);
  session->switcher.replace(std::move(handler.handler));
  session->backend = std::move(handler.backend);
  session->folder = std::move(handler.folder);
  session->warning = handler.warning;
  session->port = listener->port;
  active_ = session;
  if (httpsOn_) (void)startHttps(*session);  // the state's diagnostics tell of a failure
  {
    std::lock_guard lock(servingMu_);
    ++servingThreads_;
  }
  std::thread([this, session, listener = std::move(*listener)]() mutable {
    serve(session, std::move(listener));
  }).detach();
  return session->port;
}

void ServerManager::serve(const std::shared_ptr<Session>& session, http::Listener listener) {
  auto served = session->server->serve(std::move(listener));
  if (!served) stopOnItsOwn(session);
  std::lock_guard lock(servingMu_);
  if (--servingThreads_ == 0) servingDone_.notify_all();
}

// The listener failed by itself: tear the session down, unless a newer one took its place.
void ServerManager::stopOnItsOwn(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  if (active_ != session) return;
  endSession(std::chrono::milliseconds(0), "error.serverStopped");
  stateLocked();
}

// Ends the active session, if any, and marks the state stopped with `error`: the server stops
// listening (letting answers in progress finish for up to `grace`, then cutting them), then the
// switch closes the project's handler, which for a back end ends its run time.
void ServerManager::endSession(std::chrono::milliseconds grace, std::string error) {
  if (auto session = std::exchange(active_, nullptr)) {
    // TLS clients are relayed into the server, so its graceful end lets theirs finish too.
    if (session->https) session->https->stopAccepting();
    session->server->shutdown(grace);
    // Now, not with the session, which its serving thread may hold a little longer: its
    // certificate checks would otherwise overlap those of a session started meanwhile.
    session->https.reset();
    session->switcher.close();
  }
  markStopped(std::move(error));
}

void ServerManager::markStopped(std::string error) {
  state_.revision += 1;
  state_.running = false;
  state_.port = 0;
  state_.httpsPort = 0;
  state_.localUrl.clear();
  state_.localHttpsUrl.clear();
  state_.caFingerprint.clear();
  state_.networks.clear();
  state_.devices.clear();
  state_.error = std::move(error);
}

ServerState ServerManager::Stop() {
  std::lock_guard lock(mu_);
  endSession(kGracefulStop, {});
  return stateLocked();
}

ServerState ServerManager::stateLocked() {
  std::lock_guard published(publishedMu_);
  published_ = state_;
  return state_;
}

// A static folder deleted or moved away says so in the state until it is back.
void ServerManager::followStaticFolder() {
  if (!active_ || !active_->folder) return;
  bool present = active_->folder->folderPresent();
  bool shownGone = state_.warning == kFolderGone;
  if (present != shownGone) return;  // the state tells the truth already
  state_.warning = present ? active_->warning : std::string(kFolderGone);
  state_.revision += 1;
}

ServerState ServerManager::State() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) {
    std::lock_guard published(publishedMu_);
    return published_;
  }
  followStaticFolder();
  followBackend();
  followDevices();
  followHttps();
  return stateLocked();
}

// What a served back end did by itself since the last query: a run time that ended stops the
// server (the page learns it from this state, as nothing is announced), and an .htaccess
// error in its logs becomes a diagnostic.
void ServerManager::followBackend() {
  if (!active_ || !active_->backend || active_->switcher.active() != active_->backend->handler) return;
  const StartedBackend& backend = *active_->backend;
  if (backend.ended()) {
    endSession(std::chrono::milliseconds(0), "error.serverStopped");
  } else if (backend.configErrorLogged() &&
             std::ranges::find(state_.diagnostics, kConfigErrorLogged) == state_.diagnostics.end()) {
    state_.diagnostics.emplace_back(kConfigErrorLogged);
    state_.revision += 1;
  }
}

// Devices are taken into the state at the page's regular query, not announced one by one: a
// phone loading a page makes dozens of requests, and the page only needs the latest count.
void ServerManager::followDevices() {
  if (!active_) return;
  uint64_t changes = active_->devices.changes();
  if (changes == active_->devicesShown) return;
  active_->devicesShown = changes;
  state_.devices = active_->devices.devices();
  state_.revision += 1;
}

ServerState ServerManager::RefreshNetworks() {
  std::lock_guard lock(mu_);
  if (active_) {
    state_.networks = networks_(static_cast<int>(active_->port), project_.entryPath);
    if (active_->https) active_->https->renew();
    showHttps();
    state_.revision += 1;
  }
  return stateLocked();
}

// Serves `session` over TLS too, on the next free port of the range.
Result<void> ServerManager::startHttps(Session& session) {
  auto https = HttpsListener::start(*session.server, session.caPage, https_);
  if (!https) return std::unexpected(https.error());
  session.https = std::move(*https);
  return {};
}

// The state's TLS side: the switch, the port, the https twin of every address (a phone scans
// the twin's QR code, as only https gives it the secure features) with the certificate page at
// the same address, the authority's fingerprint, and the diagnostic of a TLS listener that was
// asked for but failed. The networks must be fresh from the lister.
void ServerManager::showHttps() {
  const HttpsListener* https = active_ ? active_->https.get() : nullptr;
  state_.https = httpsOn_;
  state_.httpsPort = https ? https->port() : 0;
  state_.localHttpsUrl.clear();
  state_.caFingerprint = https ? active_->caPage.fingerprint() : std::string();
  std::erase(state_.diagnostics, kHttpsUnavailable);
  if (httpsOn_ && active_ && !https) state_.diagnostics.emplace_back(kHttpsUnavailable);
  if (!https) return;
  state_.localHttpsUrl = httpsTwin(state_.localUrl, state_.port, state_.httpsPort);
  for (NetworkURL& network : state_.networks) {
    // An address the certificate cannot name keeps plain http: a phone would refuse its twin.
    if (https->leavesOut(urlAddress(network.url))) continue;
    network.httpsUrl = httpsTwin(network.url, state_.port, state_.httpsPort);
    if (auto code = qrCodeDataURL(network.httpsUrl)) network.qrCode = std::move(*code);
    network.caUrl = caPageURL(network.url);
    if (auto code = qrCodeDataURL(network.caUrl)) network.caQrCode = std::move(*code);
  }
}

// The certificate checks on the TLS side's own timer may have had to replace a lost authority.
void ServerManager::followHttps() {
  if (!active_ || !active_->https) return;
  std::string fingerprint = active_->caPage.fingerprint();
  if (fingerprint == state_.caFingerprint) return;
  state_.caFingerprint = std::move(fingerprint);
  state_.revision += 1;
}

// While stopped only the switch changes; TLS listens from the next start.
StateReply ServerManager::setHttps(bool on) {
  std::lock_guard lock(mu_);
  httpsOn_ = on;
  if (!active_) {
    if (state_.https != on) {
      state_.https = on;
      state_.revision += 1;
    }
    return {stateLocked(), std::nullopt};
  }
  std::optional<Error> error;
  if (on && !active_->https) {
    if (auto started = startHttps(*active_); !started) error = started.error();
  } else if (!on && active_->https) {
    active_->https->stopAccepting();
    active_->https.reset();
  }
  state_.networks = networks_(static_cast<int>(active_->port), project_.entryPath);
  showHttps();
  state_.revision += 1;
  return {stateLocked(), std::move(error)};
}

StateReply ServerManager::removeLocalAuthority() {
  StateReply reply = setHttps(false);
  std::lock_guard lock(mu_);
  if (auto removed = tls::removeAuthority(https_.tlsFolder); !removed) reply.error = removed.error();
  return reply;
}

}  // namespace tamso
