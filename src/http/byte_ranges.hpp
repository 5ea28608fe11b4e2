#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamso::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  kWhole,          // no usable Range: send the whole representation
  kPartial,        // send `ranges`
  kUnsatisfiable,  // 416 with "bytes */size"
};

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::vector<ByteRange> ranges;
};

// Interprets a Range header (RFC 9110, 14.2) for a representation of `size` bytes. A range unit
// other than bytes is ignored (the whole representation); a malformed header or one with no
// satisfiable range is unsatisfiable; ranges that together ask for more
// than the whole file are answered with the whole file, so overlapping ranges cannot multiply it.
[[nodiscard]] RangeRequest parseRange(std::string_view header, uint64_t size);

}  // namespace tamso::http
