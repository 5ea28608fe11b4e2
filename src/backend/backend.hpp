#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/apache_boundary.hpp"
#include "backend/owned_process.hpp"
#include "http/handler.hpp"
#include "project/project_options.hpp"

namespace tamso {

// The program that serves a project and its arguments, each passed on its own.
struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The launch command of the project's mode. For Apache it first writes "httpd.conf" and
// "php.ini" into the session folder, owned by `account` when the run time runs under one.
// Errors: "error.nodeEntry", "error.runtimeMode", those of the Apache configuration, and write
// errors.
[[nodiscard]] Result<LaunchCommand> backendCommand(const std::filesystem::path& project,
                                                   const std::filesystem::path& runtimes,
                                                   const std::filesystem::path& session, int port,
                                                   const ProjectOptions& options,
                                                   const std::optional<RunAccount>& account = {});

// The application's environment with the run time's variables (PORT, HOST, PATH and, under
// `account`, its HOME, USER and LOGNAME) put in place of inherited ones.
[[nodiscard]] std::vector<std::string> runtimeEnvironment(const LaunchCommand& command,
                                                          const std::filesystem::path& runtimes, int port, bool apache,
                                                          const std::optional<RunAccount>& account);

// The preview server's handler while a run time serves the project: refuses hidden and
// dependency paths, keeps Apache inside the folders that serve each URL, marks every answer
// "no-store" and forwards the rest to the run time. It owns the run time's process tree.
class BackendHandler final : public http::ManagedHandler {
 public:
  BackendHandler(int port, std::filesystem::path directory, std::unique_ptr<OwnedProcess> child,
                 std::vector<ApacheBoundary> boundaries, bool apache);
  ~BackendHandler() override;

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Ends the run time and waits until it has ended, then releases the folders. Acts once; a
  // concurrent second call returns when the first has finished.
  void close() override;

  // The session folder, holding "runtime.log" and "apache-error.log".
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  // Whether the run time has ended (by itself or by close); never waits.
  [[nodiscard]] bool ended() const { return child_->ended(); }
  [[nodiscard]] int port() const { return port_; }
  // Message keys of what the start found worth telling: "server.publicListen" when the run time
  // also listens where other machines reach it, past every rule of the preview.
  [[nodiscard]] const std::vector<std::string>& diagnostics() const { return diagnostics_; }
  // Looks, once the run time answers, for what `diagnostics` reports, and logs it.
  void inspectListeners();

 private:
  int port_;
  std::filesystem::path directory_;
  std::unique_ptr<OwnedProcess> child_;
  ApacheBoundaries boundaries_;
  std::vector<std::string> diagnostics_;
  std::once_flag once_;
};

// Starts the run time of a validated project on a free loopback port and waits until it
// answers; up to three attempts, each with a new port and session folder. An .htaccess error
// is not tried again.
[[nodiscard]] Result<std::shared_ptr<BackendHandler>> startBackend(const std::filesystem::path& project,
                                                                   const ProjectOptions& options);

// One attempt on `port`. "error.runtimeMissing: <run time and where to get it>"; errors that
// carry the logs:
// "error.runtimeTimeout: <tail>", "error.runtimeStart: <tail>", "error.apacheConfig: <tail>";
// "error.runtimeAccess: <folder>" when the run time's account cannot use a folder it needs.
// When we are privileged, the run time runs under an unprivileged account.
[[nodiscard]] Result<std::shared_ptr<BackendHandler>> startBackendAt(const std::filesystem::path& project, int port,
                                                                     const ProjectOptions& options);

}  // namespace tamso
