#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// A socket as the system names it (what Asio's native_handle gives): a descriptor on Linux, a
// SOCKET on Windows, where sockets are handles of their own kind rather than descriptors.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// Closes `socket` as its system requires (`closesocket` on Windows).
void closeSocket(NativeSocket socket);

// Owns one socket and closes it once.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  [[nodiscard]] NativeSocket get() const { return socket_; }
  [[nodiscard]] bool valid() const { return socket_ != kNoSocket; }
  explicit operator bool() const { return valid(); }
  NativeSocket release() { return std::exchange(socket_, kNoSocket); }
  void reset(NativeSocket socket = kNoSocket) {
    if (valid()) closeSocket(socket_);
    socket_ = socket;
  }

 private:
  NativeSocket socket_ = kNoSocket;
};

// Bytes written to the connected `socket` that its peer has not acknowledged yet; 0 where the
// system cannot tell. A queue that shrinks shows a reader that takes data, even while the
// socket is not yet writable again.
[[nodiscard]] size_t unacknowledgedBytes(NativeSocket socket);

// Makes the connected TCP `socket` fail once data sent on it has gone unacknowledged for
// `limit`: a peer that vanished without a word (a phone that left the network) is then found
// by the next write or look at the socket. Sockets of other kinds are left as they are.
void giveUpUnacknowledgedAfter(NativeSocket socket, std::chrono::milliseconds limit);

// Makes each read of the connected TCP `socket` that goes through `receiveOnce` tell whether it
// left the socket empty: neither bytes nor the end of the stream waiting behind it. Other kinds
// of socket, and systems that cannot tell, are left as they are; their reads never claim it.
void reportWhatReadsLeave(NativeSocket socket);

// What waits to be read on the connected `socket`, looked at without taking it: nothing, bytes
// (a pipelined request, say), or the end of the stream (or a failure). The bytes are left where
// they are.
enum class PendingInput { kNothing, kBytes, kEnd };
[[nodiscard]] PendingInput pendingInput(NativeSocket socket);

// Whether the peer of the connected `socket` has closed its end; bytes it sent before are left
// where they are.
[[nodiscard]] inline bool peerClosed(NativeSocket socket) { return pendingInput(socket) == PendingInput::kEnd; }

// Sends up to `length` bytes of `file` from `offset` to the non-blocking `socket`: how many
// went, 0 when the socket has no room now. Fails when the socket fails or the file has shrunk
// below `offset`.
[[nodiscard]] Result<size_t> sendFilePart(NativeSocket socket, const UniqueFd& file, std::uint64_t offset,
                                          size_t length);

// A listening TCP socket on IPv4, on every interface or on loopback only; port 0 lets the
// system choose. Fails with the system's error; a port another socket holds is
// `address_in_use` and one we may not use `permission_denied`, on every system.
struct ListeningSocket {
  UniqueSocket socket;
  int port = 0;
};
[[nodiscard]] Result<ListeningSocket> listenIPv4Socket(int port, bool loopbackOnly);

// Makes a write to a socket whose peer has left fail with an error instead of ending the
// process: sendfile, unlike send, takes no flag that says so. For the whole process; no effect
// where the system raises no such signal.
void ignoreBrokenPipes();

// Keeps a socket that Asio made itself (an accepted connection, one to a back end) from the
// programs this process starts. Windows makes such sockets inheritable; on Linux a run time's
// supervisor is started with only the descriptors it is given, so there is nothing to do.
void keepFromChildren(NativeSocket socket);

// Whether another program holds `port` on [::1] (or on every IPv6 address, which includes it).
[[nodiscard]] bool heldOnIPv6Loopback(int port);

// Two connected stream sockets, both ends in this process, over which one part of it relays
// bytes to another. Neither is inherited by programs this process starts.
struct SocketPair {
  UniqueSocket first;
  UniqueSocket second;
};
[[nodiscard]] Result<SocketPair> connectedSocketPair();

}  // namespace tamso
