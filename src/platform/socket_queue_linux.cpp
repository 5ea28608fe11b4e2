/*
 * Asks the kernel for the socket's unacknowledged output; a failed query counts as 0.
 */
#include "platform/socket_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace tamso {

size_t unacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

}  // namespace tamso
