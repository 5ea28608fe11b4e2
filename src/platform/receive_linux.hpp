#pragma once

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

}  // namespace tamso
