/*
 * Uses binding an abstract socket name as the test for a running copy: the process whose bind
 * succeeds listens and holds the lock, while one that finds the name taken connects and sends its
 * arguments. Each side checks the other's user id before it sends or reads message data. The
 * sender's descriptor closes when the handover returns, which ends the stream for the receiver;
 * the end mark then tells whether the message came whole.
 */
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace tamso {
namespace {

// Keeps a stray or hostile peer from holding the running copy's main loop.
constexpr timeval kPeerTimeout{.tv_sec = 1, .tv_usec = 0};

struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// Linux abstract namespace: a leading NUL, no file, no permissions on the name itself.
SocketName abstractName(std::string_view key) {
  SocketName name;
  name.address.sun_family = AF_UNIX;
  std::string text = std::string(key) + "-" + std::to_string(::getuid());
  text.resize(std::min(text.size(), sizeof(name.address.sun_path) - 1));
  // Byte 0 keeps its zero from initialisation, which is what makes the name abstract.
  std::memcpy(name.address.sun_path + 1, text.data(), text.size());
  // Each byte within the length is part of an abstract name, so trailing zeros must stay out: key
  // "app" and user 1000 give "app-1000", a length of the offset plus 9.
  name.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return name;
}

bool peerIsSameUser(int fd) {
  // The kernel supplies these credentials, so the check does not rest on anything the peer writes;
  // a failed query counts as another user.
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

Result<UniqueFd> newSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("error.instanceLock", lastSystemError());
  return fd;
}

Result<void> sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a receiver that has closed its end would raise SIGPIPE and could end
    // this process.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return fail("error.instanceLock", lastSystemError());
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<Launch> handOver(const SocketName& name, const std::vector<std::string>& arguments) {
  // The running copy may have bound its name but not yet be listening: try for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto fd = newSocket();
    if (!fd) return std::unexpected(fd.error());
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0) {
      // Another user could have taken our name first; never talk to them.
      if (!peerIsSameUser(fd->get())) return fail("error.instanceLock", "held by another user");
      auto sent = sendAll(fd->get(), launchMessage(arguments));
      if (!sent) return std::unexpected(sent.error());
      return HandedOver{};
    }
    // A refused connection can mean that the name is bound but not yet listening; with 20 ms
    // between 50 tries, the wait lasts about a second.
    if (errno != ECONNREFUSED && errno != EAGAIN) return fail("error.instanceLock", lastSystemError());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("error.instanceLock", "the running copy does not answer");
}

}  // namespace

bool InstanceLock::acceptLaunch() const {
  UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer || !peerIsSameUser(peer.get())) return false;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &kPeerTimeout, sizeof(kPeerTimeout));
  std::string message;
  std::array<char, 4096> buffer{};
  // The size is checked before each read, so the message can pass the limit by part of a buffer:
  // 65535 bytes plus 4096 gives at most 69631.
  while (message.size() < kMaxLaunchMessage) {
    ssize_t got = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream, timeout and error all stop here; the end mark decides whether the message
    // counts.
    if (got <= 0) break;
    message.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return wholeLaunchMessage(message);
}

Result<Launch> claimInstance(std::string_view key, const std::vector<std::string>& arguments) {
  SocketName name = abstractName(key);
  auto fd = newSocket();
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0) {
    if (::listen(fd->get(), 8) != 0) return fail("error.instanceLock", lastSystemError());
    return InstanceLock(std::move(*fd));
  }
  if (errno != EADDRINUSE) return fail("error.instanceLock", lastSystemError());
  return handOver(name, arguments);
}

}  // namespace tamso
