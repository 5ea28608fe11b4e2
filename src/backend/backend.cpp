#include "backend/backend.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "backend/apache_config.hpp"
#include "backend/backend_logs.hpp"
#include "backend/runtime_layout.hpp"
#include "http/content.hpp"
#include "http/path_rules.hpp"
#include "http/reverse_proxy.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/text.hpp"
#include "platform/user_folders.hpp"

namespace tamso {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;
constexpr auto kReadyDeadline = 10s;
constexpr auto kProbeLimit = 500ms;
// A look at the kernel's table of listening sockets costs far less than a probe, so until the run
// time listens it is looked for every millisecond and then asked at once. A probe that fails
// after that, or without the table, backs off to a pause short enough that a ready run time is
// noticed within a few milliseconds.
constexpr auto kListenCheckPause = 1ms;
constexpr auto kLongestProbePause = 4ms;

// Writes the Apache mode's two files, which Apache reads as the run time's account.
Result<void> writeApacheFiles(const ApacheSite& site, const std::optional<RunAccount>& account) {
  auto config = buildApacheConfig(site);
  if (!config) return std::unexpected(config.error());
  if (auto written = writePrivateFile(site.session / "httpd.conf", *config, account); !written) return written;
  return writePrivateFile(site.session / "php.ini", buildPhpSettings(site.runtimes, site.session), account);
}

Result<LaunchCommand> nodeCommand(const fs::path& project, const fs::path& runtimes) {
  std::error_code ignored;
  fs::path entry = project / (fs::exists(fs::symlink_status(project / "server.js", ignored)) ? "server.js" : "app.js");
  if (!fs::exists(entry, ignored)) return fail("error.nodeEntry");
  return LaunchCommand{runtimes / "node" / kRuntimeLayout.node, {pathText(entry)}};
}

// A port that the system considers free on the loopback address right now.
Result<int> freeLoopbackPort() {
  auto listening = listenIPv4Socket(0, true);
  if (!listening) return failSystem("listen 127.0.0.1:0", listening.error().cause);
  return listening->port;
}

Result<fs::path> makeFolders(const fs::path& folder, fs::perms permissions) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) fs::permissions(folder, permissions, error);
  if (error) return failSystem(pathText(folder), error);
  return folder;
}

// "sessions" in the data folder. A run time under another account must pass through it to its
// own session folder, without listing the others; when the data folder is out of that
// account's reach, the sessions go to a folder only the privileged can change.
Result<fs::path> sessionsFolder(const std::optional<RunAccount>& account) {
  constexpr auto kPassThrough = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  auto sessions = makeFolders(appDataDirectory() / "sessions", account ? kPassThrough : fs::perms::owner_all);
  if (!sessions || !account || canReach(*sessions, *account)) return sessions;
  fs::path shared = sharedSessionsDirectory();
  if (auto parent = makeFolders(shared.parent_path(), kPassThrough); !parent) return parent;
  return makeFolders(shared, kPassThrough);
}

// A new session folder for every attempt, only for the run time's account.
Result<fs::path> makeSessionFolder(const std::optional<RunAccount>& account) {
  auto sessions = sessionsFolder(account);
  if (!sessions) return sessions;
  std::random_device seed;
  std::mt19937_64 random(seed());
  while (true) {
    fs::path session = *sessions / ("server-" + std::to_string(random() % 1000000000000));
    auto made = makePrivateFolder(session);
    if (!made) return std::unexpected(made.error());
    if (!*made) continue;  // taken by an earlier attempt
    if (account && !giveTo(session, *account)) return failSystem(pathText(session));
    return session;
  }
}

// When we are privileged, the account all run times run under, so no user code runs as root:
// the user who started us through sudo or pkexec, else the project folder's owner, else the
// account the system's Apache serves as.
Result<std::optional<RunAccount>> runtimeAccount(const fs::path& project) {
  if (!runningPrivileged()) return std::nullopt;
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    std::string_view value = std::getenv(variable) ? std::getenv(variable) : "";
    std::uint32_t uid = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), uid).ec != std::errc{} || uid == 0) continue;
    if (auto account = accountById(uid)) return account;
  }
  if (auto owner = ownerOf(project); owner && *owner != 0) {
    if (auto account = accountById(*owner)) return account;
  }
  for (std::string_view name : {"www-data", "nobody"}) {
    if (auto account = accountByName(name)) return account;
  }
  return fail("error.runtimeAccess", pathText(project));
}

// What the run time's account must be able to use: the project and the run times to read, each
// mapped folder (or a mapped file's folder) too, and its session folder to write.
void addAccessChecks(ProcessCommand& process, const fs::path& project, const fs::path& runtimes,
                     const fs::path& session, const ProjectOptions& options) {
  process.readable = {project, runtimes};
  for (const URLMapping& mapping : options.mappings.value_or(std::vector<URLMapping>{})) {
    process.readable.push_back(textPath(mapping.target));
  }
  process.writable = {session};
}

// Which run time is missing, and where to get it, for the user.
std::string missingRuntime(const std::string& mode) {
  std::string_view name = mode == "apache" ? "Apache + PHP" : mode == "python" ? "Python" : "Node.js";
  return std::string(name) + " (" + runtimeSource(mode) + ")";
}

// Whether two "NAME=value" entries (or names) give a value to one variable.
bool sameVariable(std::string_view entry, std::string_view other) {
  std::string_view name = entry.substr(0, entry.find('='));
  std::string_view otherName = other.substr(0, other.find('='));
  return kRuntimeLayout.caseBlindEnvironment ? equalsIgnoringCase(name, otherName) : name == otherName;
}

std::unexpected<Error> failWithLogs(std::string_view key, const fs::path& session) {
  return fail(std::string(key), tailLogs(session));
}

// Polls "/" until the run time answers, ends, or the deadline passes. On failure the handler is
// closed first, so the log tail in the error is complete.
// Whether something listens on `port`; true when the table cannot be read, so the probe decides.
bool mayListen(int port) {
  auto listeners = tcpListeners();
  return !listeners ||
         std::ranges::any_of(*listeners, [port](const TcpListener& socket) { return socket.port == port; });
}

Result<void> awaitReady(BackendHandler& handler, bool apache) {
  auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  std::chrono::milliseconds probePause = kListenCheckPause;
  while (true) {
    std::string_view failure;
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "error.runtimeTimeout";
    } else if (handler.ended()) {
      failure = "error.runtimeStart";
    } else if (!mayListen(handler.port())) {
      std::this_thread::sleep_for(kListenCheckPause);
      continue;
    } else if (auto status = http::probeBackend(handler.port(), kProbeLimit); !status) {
      std::this_thread::sleep_for(probePause);
      probePause = std::min(probePause * 2, kLongestProbePause);
      continue;
    } else if (apache && *status >= 500 && apacheConfigError(tailLogs(handler.directory()))) {
      failure = "error.apacheConfig";
    } else {
      return {};
    }
    handler.close();
    return failWithLogs(failure, handler.directory());
  }
}

}  // namespace

std::vector<std::string> runtimeEnvironment(const LaunchCommand& command, const fs::path& runtimes, int port,
                                            bool apache, const std::optional<RunAccount>& account) {
  std::vector<std::string> inherited = environmentEntries();
  const char separator = kRuntimeLayout.pathListSeparator;
  std::string path = pathText(command.program.parent_path());
  if (apache) path += separator + pathText(runtimes / "php");
  auto own = std::ranges::find_if(inherited, [](const std::string& entry) { return sameVariable(entry, "PATH"); });
  if (own != inherited.end()) path += separator + own->substr(own->find('=') + 1);
  std::vector<std::string> added{"PORT=" + std::to_string(port), "HOST=127.0.0.1", "PYTHONUNBUFFERED=1",
                                 "PATH=" + path};
  // The distribution's own PHP settings would load extensions twice and warn at every start.
  if (apache) added.emplace_back("PHP_INI_SCAN_DIR=");
  // Our home may be closed to the run time's account; tools that keep files there use its own.
  if (account) {
    added.insert(added.end(), {"HOME=" + pathText(account->home), "USER=" + account->user, "LOGNAME=" + account->user});
  }
  std::vector<std::string> environment;
  for (std::string& entry : inherited) {
    bool replaced = std::ranges::any_of(added, [&entry](const std::string& ours) { return sameVariable(entry, ours); });
    if (!replaced) environment.push_back(std::move(entry));
  }
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

Result<LaunchCommand> backendCommand(const fs::path& project, const fs::path& runtimes, const fs::path& session,
                                     int port, const ProjectOptions& options,
                                     const std::optional<RunAccount>& account) {
  if (options.mode == "node") return nodeCommand(project, runtimes);
  if (options.mode == "python") {
    return LaunchCommand{runtimes / "python" / kRuntimeLayout.python,
                         {pathText(runtimes / "python" / "tamso_wsgi.py"), pathText(project), std::to_string(port)}};
  }
  if (options.mode != "apache") return fail("error.runtimeMode");
  ApacheSite site{.project = project,
                  .runtimes = runtimes,
                  .session = session,
                  .port = port,
                  .phpHtml = options.phpHtml,
                  .mappings = options.mappings.value_or(std::vector<URLMapping>{})};
  if (auto written = writeApacheFiles(site, account); !written) return std::unexpected(written.error());
  LaunchCommand apache{runtimePath(runtimes, kRuntimeLayout.apache), {"-f", pathText(session / "httpd.conf")}};
  if (!kRuntimeLayout.apacheForeground.empty()) apache.arguments.emplace_back(kRuntimeLayout.apacheForeground);
  return apache;
}

BackendHandler::BackendHandler(int port, fs::path directory, std::unique_ptr<OwnedProcess> child,
                               std::vector<ApacheBoundary> boundaries, bool apache)
    : port_(port),
      directory_(std::move(directory)),
      child_(std::move(child)),
      boundaries_(apache ? ApacheBoundaries(std::move(boundaries)) : ApacheBoundaries()) {}

BackendHandler::~BackendHandler() { close(); }

void BackendHandler::inspectListeners() {
  std::vector<std::string> exposed = publicListeners(child_->process());
  if (exposed.empty()) return;
  diagnostics_.emplace_back("server.publicListen");
  std::string note = "Tamso Server: the run time also listens on";
  for (const std::string& address : exposed) note += " " + address;
  note += ", where other devices reach it directly, past the preview's rules. Listen on HOST (127.0.0.1) and PORT.\n";
  appendToLog(directory_ / "runtime.log", note);
}

void BackendHandler::close() {
  std::call_once(once_, [this] {
    child_->stop();
    child_->wait();
    boundaries_.close();
  });
}

boost::asio::awaitable<void> BackendHandler::serve(http::Exchange& exchange) {
  const auto& target = exchange.target();
  if (!target || http::refusedPath(target->path)) {
    co_return co_await http::plainTextError(exchange, http::Status::not_found, "404 page not found");
  }
  bool allowed = co_await allowApachePath(exchange, boundaries_);
  if (!allowed) co_return;
  exchange.response().set(http::Field::cache_control, "no-store");
  co_await http::forwardRequest(exchange, port_);
}

Result<std::shared_ptr<BackendHandler>> startBackendAt(const fs::path& project, int port,
                                                       const ProjectOptions& options) {
  fs::path runtimes = runtimeDirectory();
  auto account = runtimeAccount(project);
  if (!account) return std::unexpected(account.error());
  auto session = makeSessionFolder(*account);
  if (!session) return std::unexpected(session.error());
  auto command = backendCommand(project, runtimes, *session, port, options, *account);
  if (!command) return std::unexpected(command.error());
  std::error_code ignored;
  // Apache without its PHP module is no run time for a PHP project either.
  bool missing = !fs::exists(command->program, ignored) ||
                 (options.mode == "apache" && !fs::exists(runtimes / "php" / kRuntimeLayout.phpModule, ignored));
  if (missing) return fail("error.runtimeMissing", missingRuntime(options.mode));

  auto log = createLog(*session / "runtime.log");
  if (!log) return std::unexpected(log.error());
  bool apache = options.mode == "apache";
  ProcessCommand process{.program = command->program,
                         .arguments = command->arguments,
                         .workingFolder = project,
                         .environment = runtimeEnvironment(*command, runtimes, port, apache, *account),
                         .account = *account};
  addAccessChecks(process, project, runtimes, *session, options);
  auto child = startOwnedProcess(process, std::move(*log));
  if (!child) return std::unexpected(child.error());

  std::vector<ApacheBoundary> boundaries;
  if (apache) {
    auto opened = openApacheBoundaries(project, options.mappings.value_or(std::vector<URLMapping>{}));
    if (!opened) return std::unexpected(opened.error());  // the child ends with its owner
    boundaries = std::move(*opened);
  }
  auto handler = std::make_shared<BackendHandler>(port, *session, std::move(*child), std::move(boundaries), apache);
  if (auto ready = awaitReady(*handler, apache); !ready) return std::unexpected(ready.error());
  handler->inspectListeners();
  return handler;
}

Result<std::shared_ptr<BackendHandler>> startBackend(const fs::path& project, const ProjectOptions& options) {
  Result<std::shared_ptr<BackendHandler>> outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    outcome = startBackendAt(project, *port, options);
    // An .htaccess error or a folder the account cannot use would fail the same way again.
    if (outcome || outcome.error().key == "error.apacheConfig" || outcome.error().key == "error.runtimeAccess") {
      break;
    }
  }
  return outcome;
}

}  // namespace tamso
