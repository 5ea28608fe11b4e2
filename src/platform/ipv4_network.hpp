#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamso {

// A span of IPv4 addresses as firewalls write them: a network ("10.1.2.0/24"), one address
// ("10.1.2.3"), or a range of addresses.
struct Ipv4Network {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  // Whether every address of `inner` is one of these.
  [[nodiscard]] bool contains(const Ipv4Network& inner) const { return first <= inner.first && inner.last <= last; }
  // Whether the two have an address in common.
  [[nodiscard]] bool overlaps(const Ipv4Network& other) const { return first <= other.last && other.first <= last; }
};

// "a.b.c.d" or "a.b.c.d/length": the network that holds it, whatever its host bits.
[[nodiscard]] inline std::optional<Ipv4Network> parseIpv4Network(std::string_view text) {
  std::uint32_t base = 0;
  int prefixLength = 32;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc() || next == at || value > 255) return std::nullopt;
    base = base << 8 | value;
    at = next;
    if (part < 3) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != end) {
    if (*at != '/') return std::nullopt;
    auto [next, error] = std::from_chars(at + 1, end, prefixLength);
    if (error != std::errc() || next != end || next == at + 1 || prefixLength < 0 || prefixLength > 32)
      return std::nullopt;
  }
  const std::uint32_t hostBits = prefixLength == 0 ? ~std::uint32_t{0} : (std::uint32_t{1} << (32 - prefixLength)) - 1;
  return Ipv4Network{.first = base & ~hostBits, .last = base | hostBits};
}

}  // namespace tamso
