#include "http/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace tamso::http {

namespace {

// Whether a socket holds [::1]:<port>, or every IPv6 address, which includes it.
bool heldOnIPv6Loopback(int port) {
  UniqueFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;  // no IPv6, so nothing can listen there
  // Connections of a stopped program lingering in TIME_WAIT do not count, just as for our own port.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

}  // namespace

bool isUnavailablePort(const std::error_code& error) {
  return error == std::errc::address_in_use || error == std::errc::permission_denied;
}

Result<Listener> listenIPv4(int port, Interfaces interfaces) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail("error.listen", lastSystemError());
  // Lets a stopped server's port be taken again at once despite connections in TIME_WAIT;
  // on Linux it never allows sharing a port that another socket listens on.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(interfaces == Interfaces::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail("error.listen", lastSystemError());
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("error.listen", lastSystemError());
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

Result<Listener> listenAvailable(int64_t first, int64_t last) {
  for (int64_t port = first; port <= last; ++port) {
    if (heldOnIPv6Loopback(static_cast<int>(port))) continue;
    auto listener = listenIPv4(static_cast<int>(port));
    if (listener) return listener;
    if (!isUnavailablePort(listener.error().cause)) return listener;
  }
  return fail("error.ports");
}

}  // namespace tamso::http
