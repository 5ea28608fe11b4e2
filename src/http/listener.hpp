#pragma once

#include <cstdint>
#include <system_error>

#include "platform/error.hpp"
#include "platform/sockets.hpp"

namespace tamso::http {

// A listening TCP socket.
struct Listener {
  UniqueSocket socket;
  int port = 0;
};

// Which IPv4 interfaces a listener accepts connections on.
enum class Interfaces { kAll, kLoopback };

// Listens at "0.0.0.0:<port>", or "127.0.0.1:<port>" for loopback only; port 0 lets the system
// choose.
[[nodiscard]] Result<Listener> listenIPv4(int port, Interfaces interfaces = Interfaces::kAll);
// Tries each port from `first` to `last` in turn; an unavailable port moves on, any other failure
// stops with "error.listen", and a range with no free port gives "error.ports". A port that another
// program listens on at [::1] counts as unavailable: browsers that try ::1 first for "localhost"
// would reach that program instead of ours.
[[nodiscard]] Result<Listener> listenAvailable(int64_t first, int64_t last);
// A port that another program holds, or that we may not use.
[[nodiscard]] bool isUnavailablePort(const std::error_code& error);

}  // namespace tamso::http
