#pragma once

#include <cstddef>

namespace tamso {

// Bytes written to the connected socket `fd` that its peer has not acknowledged yet. A queue
// that shrinks shows a reader that takes data, even while the socket is not yet writable again.
[[nodiscard]] size_t unacknowledgedBytes(int fd);

}  // namespace tamso
