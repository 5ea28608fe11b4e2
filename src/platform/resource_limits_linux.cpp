/*
 * Raises the soft descriptor limit to the hard one, then reads it back, so a refused raise reports
 * the old value.
 */
#include "platform/resource_limits.hpp"

#include <sys/resource.h>

namespace tamso {

size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return openFileLimit();
}

size_t openFileLimit() {
  rlimit limit{};
  // An unlimited or unreadable limit is reported as 1048576.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace tamso
