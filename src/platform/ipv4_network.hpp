#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamso {

// An IPv4 network as firewalls write it: "10.1.2.0/24", or one address ("10.1.2.3", a /32).
struct Ipv4Network {
  std::uint32_t base = 0;
  int prefixLength = 32;

  [[nodiscard]] std::uint32_t mask() const { return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength); }
  // Whether every address of `inner` is one of this network's.
  [[nodiscard]] bool contains(const Ipv4Network& inner) const {
    return prefixLength <= inner.prefixLength && (inner.base & mask()) == (base & mask());
  }
  // Whether the two have an address in common.
  [[nodiscard]] bool overlaps(const Ipv4Network& other) const { return contains(other) || other.contains(*this); }
};

[[nodiscard]] inline std::optional<Ipv4Network> parseIpv4Network(std::string_view text) {
  Ipv4Network network;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc() || next == at || value > 255) return std::nullopt;
    network.base = network.base << 8 | value;
    at = next;
    if (part < 3) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != end) {
    if (*at != '/') return std::nullopt;
    auto [next, error] = std::from_chars(at + 1, end, network.prefixLength);
    if (error != std::errc() || next != end || next == at + 1 || network.prefixLength < 0 || network.prefixLength > 32)
      return std::nullopt;
  }
  return network;
}

}  // namespace tamso
