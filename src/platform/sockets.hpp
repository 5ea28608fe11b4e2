#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// A socket as the system names it (what Asio's native_handle gives).
using NativeSocket = int;

// Bytes written to the connected `socket` that its peer has not acknowledged yet. A queue that
// shrinks shows a reader that takes data, even while the socket is not yet writable again.
[[nodiscard]] size_t unacknowledgedBytes(NativeSocket socket);

// Makes the connected TCP `socket` fail once data sent on it has gone unacknowledged for
// `limit`: a peer that vanished without a word (a phone that left the network) is then found
// by the next write or look at the socket. Sockets of other kinds are left as they are.
void giveUpUnacknowledgedAfter(NativeSocket socket, std::chrono::milliseconds limit);

// Whether the peer of the connected `socket` has closed its end; bytes it sent before (a
// pipelined request) are left where they are.
[[nodiscard]] bool peerClosed(NativeSocket socket);

// Sends up to `length` bytes of `file` from `offset` to the non-blocking `socket`, by the kernel
// from the page cache: how many went, 0 when the socket has no room now. Fails when the socket
// fails or the file has shrunk below `offset`.
[[nodiscard]] Result<size_t> sendFilePart(NativeSocket socket, const UniqueFd& file, std::uint64_t offset,
                                          size_t length);

// A listening TCP socket on IPv4, on every interface or on loopback only; port 0 lets the
// system choose. Fails with the system's error (a taken port is `address_in_use`).
struct ListeningSocket {
  UniqueFd socket;
  int port = 0;
};
[[nodiscard]] Result<ListeningSocket> listenIPv4Socket(int port, bool loopbackOnly);

// Makes a write to a socket whose peer has left fail with an error instead of ending the
// process: sendfile, unlike send, takes no flag that says so. For the whole process; no effect
// where the system raises no such signal.
void ignoreBrokenPipes();

// Whether another program holds `port` on [::1] (or on every IPv6 address, which includes it).
[[nodiscard]] bool heldOnIPv6Loopback(int port);

}  // namespace tamso
