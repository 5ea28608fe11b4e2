// An update manifest as any server may send it: judging it never throws, the current version
// is reported as given, and an update is offered only with a version of its own.
#include <cstdlib>
#include <string_view>

#include "app/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view edition : {"free", "store"}) {
    tamso::UpdateStatus status = tamso::evaluateManifest(body, "1.0.0", edition);
    if (status.current != "1.0.0") std::abort();
    if (status.available ? status.latest.empty() || status.latest == status.current : !status.latest.empty()) {
      std::abort();
    }
  }
  return 0;
}
