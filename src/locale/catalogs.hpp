#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"

namespace tamso {

// The supported language tags, in loading order and the order of the page's language picker.
inline constexpr std::array<std::string_view, 8> kLanguageTags = {"en", "ja", "zh-Hans", "zh-Hant",
                                                                  "fr", "hi", "pl",      "pt"};

// Looked up by string_view without building a std::string per lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Catalog = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The eight message catalogs, indexed like kLanguageTags. Immutable once loaded.
struct Catalogs {
  std::array<Catalog, kLanguageTags.size()> byLanguage;
};

// Parses the catalogs built into the program. Fails only for a faulty build.
[[nodiscard]] Result<Catalogs> loadCatalogs();

// Maps any language tag onto one of the eight supported tags.
[[nodiscard]] std::string_view resolveLanguage(std::string_view tag);

// The supported language that a browser's Accept-Language list prefers most (RFC 9110, 12.5.4):
// the highest weight wins, the earlier of equals; "en" when it names none of the eight.
[[nodiscard]] std::string_view preferredLanguage(std::string_view acceptLanguage);

// Index of an exactly written supported tag, or -1.
[[nodiscard]] int languageIndex(std::string_view tag);

}  // namespace tamso
