#pragma once

#include <cstdlib>
#include <string_view>

namespace tamso {

// An environment variable's value; empty when it is not set.
[[nodiscard]] inline std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace tamso
