#include "platform/resource_limits.hpp"

namespace tamso {

namespace {

// Windows sets no per-process limit on sockets or handles that a preview could reach. What
// runs out is the C run-time's table of descriptors, through which files are read: 2048 entries
// in msvcrt, which MinGW links, and no call makes it larger.
constexpr size_t kRuntimeDescriptors = 2048;

}  // namespace

size_t raiseOpenFileLimit() { return openFileLimit(); }

size_t openFileLimit() { return kRuntimeDescriptors; }

}  // namespace tamso
