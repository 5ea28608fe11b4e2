#pragma once

#include <sys/stat.h>

#include "platform/files.hpp"

namespace tamso {

// The attributes of an entry as the system's stat calls give them.
[[nodiscard]] EntryInfo describe(const struct stat& info);

}  // namespace tamso
