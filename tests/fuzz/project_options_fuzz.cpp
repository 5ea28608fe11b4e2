// A project's settings file as it may be found on disk: decoding never throws, and what it
// decodes to survives an encode and a second decode unchanged.
#include <cstdlib>
#include <string_view>

#include "project/project_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tamso::ProjectOptions options = tamso::decodeProjectOptions(text);
  if (tamso::decodeProjectOptions(tamso::encodeProjectOptions(options)) != options) std::abort();
  return 0;
}
