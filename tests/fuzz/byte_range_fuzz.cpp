// Range headers against sizes: every range answered lies inside the file, and together they
// never ask for more than the file.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/byte_ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize = 0;
  std::memcpy(&fileSize, data, 8);
  fileSize %= uint64_t{1} << 40;
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  auto parsed = tamso::http::parseRange(header, fileSize);
  uint64_t total = 0;
  for (const auto& range : parsed.ranges) {
    if (range.length == 0 || range.start >= fileSize || range.length > fileSize - range.start) std::abort();
    total += range.length;
  }
  if (total > fileSize) std::abort();
  if ((parsed.outcome == tamso::http::RangeOutcome::kPartial) == parsed.ranges.empty()) std::abort();
  return 0;
}
