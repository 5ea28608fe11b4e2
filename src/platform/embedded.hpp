#pragma once

#include <span>
#include <string_view>

namespace tamso {

// A file compiled into the program (see cmake/Embed.cmake); `name` is its path in the source tree.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

}  // namespace tamso
