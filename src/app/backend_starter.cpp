/*
 * Adapts back-end run times to the server manager: making the starter prepares the supervisor, and
 * each later start yields the running back end with callbacks for polling it.
 */
#include "app/backend_starter.hpp"

#include "backend/backend.hpp"
#include "backend/backend_logs.hpp"
#include "platform/process.hpp"

namespace tamso {

BackendStarter runtimeBackendStarter() {
  // The first run time's start then finds its supervisor already waiting.
  prepareSupervisor();
  return [](const std::filesystem::path& folder, const ProjectOptions& options) -> Result<StartedBackend> {
    auto handler = startBackend(folder, options);
    if (!handler) return std::unexpected(handler.error());
    std::shared_ptr<BackendHandler> backend = *handler;
    // Both callbacks share ownership, so the handler lives while either remains.
    return StartedBackend{
        backend,
        backend->directory(),
        [backend] { return backend->ended(); },
        [backend] { return apacheConfigError(tailLogs(backend->directory())); },
        backend->diagnostics(),
    };
  };
}

}  // namespace tamso
