#pragma once

#include "preview/server_manager.hpp"

namespace tamso {

// Starts real run times for the server manager's back-end projects and tells it how to watch
// them: whether the process has ended, and whether its logs report an .htaccess error.
[[nodiscard]] BackendStarter runtimeBackendStarter();

}  // namespace tamso
