#pragma once

#include <cstddef>

namespace tamso {

// Raises this process's limit of open files to the most the system allows it, so that the
// connections of a busy LAN do not run out of descriptors; returns the limit now in force.
size_t raiseOpenFileLimit();

// The limit of open files now in force.
[[nodiscard]] size_t openFileLimit();

}  // namespace tamso
