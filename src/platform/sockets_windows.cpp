// SIO_TCP_INFO came with Windows 10 1703; an older system refuses it, which reads as "unknown".
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2

#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which it needs.
#include <mstcpip.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/files.hpp"
#include "platform/sockets.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace {

// TCP_MAXRT of the Windows SDK's ws2ipdef.h, which MinGW's headers lack: how long, in whole
// seconds, a connection goes on retransmitting before it fails.
constexpr int kTcpMaxRetransmitTime = 5;
// A file goes out in pieces of at most this much.
constexpr size_t kFilePiece = 256 * 1024;

// Windows Sockets' codes as the portable conditions callers test for: GCC 12's library maps no
// Windows code to them itself.
std::error_code socketError(int code = ::WSAGetLastError()) {
  switch (code) {
    case WSAEADDRINUSE:
      return std::make_error_code(std::errc::address_in_use);
    case WSAEACCES:
      return std::make_error_code(std::errc::permission_denied);
    default:
      return {code, std::system_category()};
  }
}

// Asio starts Windows Sockets once an io_context exists, but a port search or a socket pair may
// come first; the count it keeps lets both start it. Never stopped: the process's end does that.
void startWindowsSockets() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A TCP socket that programs started by this process do not inherit (SOCK_CLOEXEC on Linux),
// overlapped so that Asio can take it over.
UniqueSocket newSocket(int family) {
  startWindowsSockets();
  return UniqueSocket(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void setOption(NativeSocket socket, int level, int option, DWORD value) {
  ::setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof value);
}

sockaddr_in ipv4Address(ULONG address, int port) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_addr.s_addr = htonl(address);
  ipv4.sin_port = htons(static_cast<u_short>(port));
  return ipv4;
}

// Windows lets a second socket bind a port another one listens on (with SO_REUSEADDR it even
// takes the port over); exclusive use makes the second bind fail, as it does on Linux.
void useExclusively(NativeSocket socket) { setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE); }

bool sameAddress(const sockaddr_in& one, const sockaddr_in& other) {
  return one.sin_addr.s_addr == other.sin_addr.s_addr && one.sin_port == other.sin_port;
}

}  // namespace

void closeSocket(NativeSocket socket) { ::closesocket(socket); }

size_t unacknowledgedBytes(NativeSocket socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) !=
      0) {
    return 0;
  }
  return info.BytesInFlight;
}

void giveUpUnacknowledgedAfter(NativeSocket socket, std::chrono::milliseconds limit) {
  // Rounded up: a limit under a second must not become 0, which leaves the system's own.
  auto seconds = std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
  setOption(socket, IPPROTO_TCP, kTcpMaxRetransmitTime, static_cast<DWORD>(seconds));
}

// Windows reads cannot tell what they leave; the event loop there completes reads, not readiness.
void reportWhatReadsLeave(NativeSocket /*socket*/) {}

PendingInput pendingInput(NativeSocket socket) {
  // Windows cannot tell a socket's blocking mode, and a peek at a blocking one with nothing to
  // read would wait; so it peeks only once select finds the socket readable, as bytes or the
  // end of the stream make it.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval now{};
  if (::select(0, &readable, nullptr, nullptr, &now) == 0) return PendingInput::kNothing;
  char byte = 0;
  int got = ::recv(socket, &byte, 1, MSG_PEEK);
  if (got > 0) return PendingInput::kBytes;
  if (got == 0) return PendingInput::kEnd;
  int error = ::WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR ? PendingInput::kNothing : PendingInput::kEnd;
}

// TransmitFile either blocks its thread or runs as an overlapped operation of its own, outside
// the connection's loop and its write deadline; a piece read into memory and sent without
// blocking keeps both as they are on Linux, at the cost of one copy.
Result<size_t> sendFilePart(NativeSocket socket, const UniqueFd& file, std::uint64_t offset, size_t length) {
  thread_local std::array<char, kFilePiece> piece;
  auto read = readAt(file, std::span(piece.data(), std::min(length, piece.size())), offset);
  if (!read) return std::unexpected(read.error());
  if (*read == 0) return failSystem("the file shrank", std::make_error_code(std::errc::no_message_available));
  int sent = ::send(socket, piece.data(), static_cast<int>(*read), 0);
  if (sent >= 0) return static_cast<size_t>(sent);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return size_t{0};
  return failSystem("send", socketError());
}

Result<ListeningSocket> listenIPv4Socket(int port, bool loopbackOnly) {
  UniqueSocket socket = newSocket(AF_INET);
  if (!socket) return failSystem("socket", socketError());
  useExclusively(socket.get());
  sockaddr_in address = ipv4Address(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY, port);
  int length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failSystem("listen", socketError());
  }
  return ListeningSocket{std::move(socket), ntohs(address.sin_port)};
}

bool heldOnIPv6Loopback(int port) {
  UniqueSocket socket = newSocket(AF_INET6);
  if (!socket) return false;  // no IPv6, so nothing can listen there
  // Exclusive, so that a program bound to every IPv6 address counts too.
  useExclusively(socket.get());
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<u_short>(port));
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         ::WSAGetLastError() == WSAEADDRINUSE;
}

// Windows has no socket pair, so the pair is a TCP connection over loopback. Any local program
// may connect to the short-lived listener, so the end accepted must be the one connected here:
// its peer's address and port are those of our own end.
Result<SocketPair> connectedSocketPair() {
  auto listening = listenIPv4Socket(0, true);
  if (!listening) return std::unexpected(listening.error());
  UniqueSocket connected = newSocket(AF_INET);
  if (!connected) return failSystem("socket", socketError());
  sockaddr_in target = ipv4Address(INADDR_LOOPBACK, listening->port);
  if (::connect(connected.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return failSystem("connect", socketError());
  }
  UniqueSocket accepted(::accept(listening->socket.get(), nullptr, nullptr));
  if (!accepted) return failSystem("accept", socketError());
  // Accepted sockets may inherit the listener's attributes or not; this one must not be inherited either.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in ours{};
  sockaddr_in theirs{};
  int oursLength = sizeof ours;
  int theirsLength = sizeof theirs;
  if (::getsockname(connected.get(), reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
      ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
    return failSystem("socket pair", socketError());
  }
  if (!sameAddress(ours, theirs)) {
    return failSystem("another program connected to the socket pair",
                      std::make_error_code(std::errc::connection_refused));
  }
  // A relay passes each piece on as it comes; Nagle's algorithm would hold back the last one.
  setOption(connected.get(), IPPROTO_TCP, TCP_NODELAY, TRUE);
  setOption(accepted.get(), IPPROTO_TCP, TCP_NODELAY, TRUE);
  return SocketPair{std::move(connected), std::move(accepted)};
}

// Windows raises no signal for a write to a socket whose peer has left: the write fails.
void ignoreBrokenPipes() {}

// Sockets we make ourselves are made with WSA_FLAG_NO_HANDLE_INHERIT; Asio's have no such flag.
void keepFromChildren(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tamso
