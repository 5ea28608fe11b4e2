#pragma once

#include <span>
#include <string>

namespace tamso {

// Bytes as lower-case hexadecimal text, two digits a byte.
[[nodiscard]] inline std::string hexText(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace tamso
