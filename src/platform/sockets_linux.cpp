/*
 * Carries out the program's socket operations with Linux system calls: making listeners and
 * connected pairs, reading, sending file pieces and asking about a connection's state. The calls
 * share no state beyond the socket itself. reportWhatReadsLeave must come before receiveOnce can
 * tell that a read drained the socket.
 */
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/socket_steps_linux.hpp"
#include "platform/sockets.hpp"

namespace tamso {

void closeSocket(NativeSocket socket) { ::close(socket); }

// Counts what the peer has not acknowledged, including bytes still waiting to be sent. A failed
// query also reads as 0.
size_t unacknowledgedBytes(NativeSocket socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

// A limit of 0 leaves the system's own timeout in force.
void giveUpUnacknowledgedAfter(NativeSocket socket, std::chrono::milliseconds limit) {
  auto milliseconds = static_cast<unsigned>(limit.count());
  ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
}

void reportWhatReadsLeave(NativeSocket socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// If 500 bytes wait and `size` is 200, the kernel's note says 300 and `emptied` stays false; a
// read taking all 500 gets 0 and sets it. Without a note it stays false, so false may also mean
// unknown.
Receipt receiveOnce(NativeSocket socket, void* data, size_t size, int flags) {
  iovec piece{data, size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = ::recvmsg(socket, &message, flags);
  if (got < 0) return {got, errno, false};
  // The count of bytes left is never 0 while the end of the stream waits to be read.
  bool emptied = false;
  for (cmsghdr* note = CMSG_FIRSTHDR(&message); note != nullptr; note = CMSG_NXTHDR(&message, note)) {
    if (note->cmsg_level != SOL_TCP || note->cmsg_type != TCP_CM_INQ) continue;
    int left = 0;
    // Copied bytewise, as CMSG_DATA promises no alignment for an int.
    std::memcpy(&left, CMSG_DATA(note), sizeof left);
    emptied = left == 0;
  }
  return {got, 0, emptied};
}

bool hasRoomToSend(NativeSocket socket) {
  pollfd state{socket, POLLOUT, 0};
  // poll also returns 1 for an error or hang-up alone, so the POLLOUT bit decides.
  return ::poll(&state, 1, 0) == 1 && (state.revents & POLLOUT) != 0;
}

// Peeking leaves the byte for the next real read. Errors other than "nothing yet" or an
// interruption, such as a reset, count as the end.
PendingInput pendingInput(NativeSocket socket) {
  char byte = 0;
  ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return PendingInput::kBytes;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return PendingInput::kNothing;
  return PendingInput::kEnd;
}

// sendfile advances only the local `position`, so the caller must add the returned count to its
// offset. `length` must be above 0, since a result of 0 from sendfile is taken as the file's end.
Result<size_t> sendFilePart(NativeSocket socket, const UniqueFd& file, std::uint64_t offset, size_t length) {
  auto position = static_cast<off_t>(offset);
  for (;;) {
    ssize_t sent = ::sendfile(socket, file.get(), &position, length);
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent == 0) return failSystem("the file shrank", std::make_error_code(std::errc::no_message_available));
    if (errno == EINTR) continue;
    // Here 0 means the socket has no room now: wait, then retry from the same offset.
    if (errno == EAGAIN) return size_t{0};
    return failSystem("sendfile", lastSystemError());
  }
}

Result<ListeningSocket> listenIPv4Socket(int port, bool loopbackOnly) {
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failSystem("socket", lastSystemError());
  // Lets a stopped server's port be taken again at once despite connections in TIME_WAIT;
  // on Linux it never allows sharing a port that another socket listens on.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // With port 0 the system picks a free port at bind; getsockname then writes it into `address`,
  // from which it is returned.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failSystem("listen", lastSystemError());
  }
  return ListeningSocket{std::move(socket), ntohs(address.sin_port)};
}

bool heldOnIPv6Loopback(int port) {
  UniqueSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;  // no IPv6, so nothing can listen there
  // Connections of a stopped program lingering in TIME_WAIT do not count, just as for our own port.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  // Only EADDRINUSE means held; a missing loopback address, for example, fails differently and
  // gives false.
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

// A UNIX socket pair: local by nature, so nothing outside this process can reach either end.
Result<SocketPair> connectedSocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return failSystem("socketpair");
  return SocketPair{UniqueSocket(ends[0]), UniqueSocket(ends[1])};
}

// Process-wide: writes to a departed peer then fail with EPIPE instead of ending the process.
// sendfile takes no flag to ask for this per call.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void keepFromChildren(NativeSocket /*socket*/) {}

}  // namespace tamso
