/*
 * Opens listening IPv4 sockets, either on one given port or on the first usable port of a range,
 * where only a port-unavailable error lets the search continue.
 */
#include "http/listener.hpp"

#include "platform/sockets.hpp"

namespace tamso::http {

bool isUnavailablePort(const std::error_code& error) {
  return error == std::errc::address_in_use || error == std::errc::permission_denied;
}

Result<Listener> listenIPv4(int port, Interfaces interfaces) {
  auto listening = listenIPv4Socket(port, interfaces == Interfaces::kLoopback);
  if (!listening) return fail("error.listen", listening.error().cause);
  return Listener{std::move(listening->socket), listening->port};
}

Result<Listener> listenAvailable(int64_t first, int64_t last) {
  for (int64_t port = first; port <= last; ++port) {
    if (heldOnIPv6Loopback(static_cast<int>(port))) continue;
    auto listener = listenIPv4(static_cast<int>(port));
    if (listener) return listener;
    // listenIPv4 keeps the socket call's own error as the cause, so this can tell a taken port
    // from other failures.
    if (!isUnavailablePort(listener.error().cause)) return listener;
  }
  return fail("error.ports");
}

}  // namespace tamso::http
