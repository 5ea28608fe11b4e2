#pragma once

// What the epoll event loop's own reads and sends need to know of a socket: whether a read
// emptied it, whether a send filled it.

#include <sys/types.h>

#include <cstddef>

#include "platform/sockets.hpp"

namespace tamso {

// What one receive took: `bytes` as recv(2) returns them (0 at the end of the stream, -1 with
// the system's `error`), and whether it left the socket empty, which only a socket set up by
// `reportWhatReadsLeave` tells.
struct Receipt {
  ssize_t bytes;
  int error;
  bool emptied;
};

// One receive on the non-blocking `socket` into `data`, as recv(2) with `flags`.
[[nodiscard]] Receipt receiveOnce(NativeSocket socket, void* data, size_t size, int flags);

// Whether the connected `socket` would take more bytes now, by the measure that epoll reports
// it writable with. When it would not, the socket is marked to report room when some frees up.
[[nodiscard]] bool hasRoomToSend(NativeSocket socket);

}  // namespace tamso
