/*
 * Turns a Range header into start and length pairs that lie inside the file. The list is read one
 * comma-separated spec at a time: a malformed spec refuses the whole header, while one that merely
 * lies outside the file is skipped. The sum of the lengths then decides between sending the parts
 * and sending the whole file.
 */
#include "http/byte_ranges.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>

namespace tamso::http {
namespace {

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must fill the text and fit 64 bits, so "12x" and "-5" both give nothing.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeRequest parseRange(std::string_view header, uint64_t size) {
  RangeRequest unsatisfiable{RangeOutcome::kUnsatisfiable, {}};
  if (header.empty()) return {};
  // RFC 9110, 14.2: a range unit the server does not know is ignored, not refused.
  size_t equals = header.find('=');
  if (equals == std::string_view::npos) return unsatisfiable;
  if (!equalsIgnoringCase(trimmed(header.substr(0, equals)), "bytes")) return {};
  header.remove_prefix(equals + 1);
  RangeRequest result{RangeOutcome::kPartial, {}};
  bool anySyntax = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view spec = trimmed(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return unsatisfiable;
    std::string_view first = trimmed(spec.substr(0, dash));
    std::string_view last = trimmed(spec.substr(dash + 1));
    anySyntax = true;
    if (first.empty()) {
      // Suffix range: the last N bytes.
      auto suffix = number(last);
      if (!suffix) return unsatisfiable;
      if (*suffix == 0 || size == 0) continue;
      // A suffix longer than the file means all of it: "-500" of 200 bytes gives start 0, length
      // 200.
      uint64_t length = std::min(*suffix, size);
      result.ranges.push_back({size - length, length});
      continue;
    }
    auto start = number(first);
    if (!start) return unsatisfiable;
    std::optional<uint64_t> end;
    if (!last.empty()) {
      end = number(last);
      if (!end || *end < *start) return unsatisfiable;
    }
    if (*start >= size) continue;  // not satisfiable on its own; others may be
    // The last position is inclusive and clamped: "90-200" of 100 bytes stops at 99, length 10.
    // The check above ensures size is at least 1, so size - 1 cannot wrap.
    uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    result.ranges.push_back({*start, stop - *start + 1});
  }
  if (!anySyntax || result.ranges.empty()) return unsatisfiable;
  uint64_t total = 0;
  for (const auto& range : result.ranges) total += range.length;
  // "0-,0-" of 100 bytes totals 200, so the default whole-file result is returned.
  if (total > size) return {};
  return result;
}

}  // namespace tamso::http
