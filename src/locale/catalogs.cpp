/*
 * Parses the embedded JSON catalogs into one map per language, and maps language tags and
 * Accept-Language lists onto the supported tags. Loading stops at the first file that is absent or
 * malformed, so a caller gets a full set or an error naming the file. A header list is split into
 * entries, each tag goes through resolveLanguage, and the highest weight decides. The language
 * views returned point at string literals, not at the caller's text, so they outlive it.
 */
#include "locale/catalogs.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <ranges>
#include <span>

#include "platform/embedded.hpp"
#include "platform/text.hpp"

namespace tamso {

std::span<const EmbeddedFile> embeddedCatalogs();

namespace {

Result<Catalog> parseCatalog(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is not an object either,
  // so both faults leave here.
  if (!json.is_object()) return fail("error.catalog", "not a JSON object");
  Catalog catalog;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return fail("error.catalog", "a value that is not a string: " + key);
    catalog.emplace(key, value.get<std::string>());
  }
  return catalog;
}

// The weight of one Accept-Language entry from its parameters (";q=0.8"): 1 without one, 0 when
// it cannot be read, which leaves the entry out.
double entryWeight(std::string_view parameters) {
  for (auto piece : parameters | std::views::split(';')) {
    std::string_view parameter = trimmed(std::string_view(piece.begin(), piece.end()));
    if (!startsWithIgnoringCase(parameter, "q=")) continue;
    double weight = 0;
    auto [end, error] = std::from_chars(parameter.data() + 2, parameter.data() + parameter.size(), weight);
    // The number must fill the rest of the parameter: "q=0.8x" and a bare "q=" both give 0, while
    // "q=5" is clamped to 1.
    return error == std::errc() && end == parameter.data() + parameter.size() ? std::clamp(weight, 0.0, 1.0) : 0;
  }
  return 1;
}

}  // namespace

int languageIndex(std::string_view tag) {
  auto found = std::ranges::find(kLanguageTags, tag);
  return found == kLanguageTags.end() ? -1 : static_cast<int>(found - kLanguageTags.begin());
}

Result<Catalogs> loadCatalogs() {
  Catalogs catalogs;
  auto files = embeddedCatalogs();
  for (size_t index = 0; index < kLanguageTags.size(); ++index) {
    std::string name = "frontend/src/locales/" + std::string(kLanguageTags[index]) + ".json";
    auto file = std::ranges::find(files, name, &EmbeddedFile::name);
    if (file == files.end()) return fail("error.catalog", "missing: " + name);
    auto catalog = parseCatalog(file->data);
    if (!catalog) return fail("error.catalog", name + ": " + catalog.error().detail);
    // The slot must match the position in kLanguageTags, because Localizer uses the result of
    // languageIndex to pick a catalog.
    catalogs.byLanguage[index] = std::move(*catalog);
  }
  return catalogs;
}

std::string_view resolveLanguage(std::string_view tag) {
  std::string normal = lowerCase(tag);
  std::ranges::replace(normal, '_', '-');
  auto pieces = normal | std::views::split('-') |
                std::views::transform([](auto piece) { return std::string(piece.begin(), piece.end()); });
  std::vector<std::string> parts(pieces.begin(), pieces.end());
  // Splitting an empty tag yields no pieces, so front() below needs this exit.
  if (parts.empty()) return "en";
  if (parts.front() == "zh") {
    // A script subtag wins over a region.
    for (const auto& subtag : parts | std::views::drop(1)) {
      if (subtag == "hans") return "zh-Hans";
      if (subtag == "hant") return "zh-Hant";
    }
    for (const auto& subtag : parts | std::views::drop(1)) {
      if (subtag == "tw" || subtag == "hk" || subtag == "mo") return "zh-Hant";
    }
    return "zh-Hans";
  }
  // Only the first subtag counts here, so "pt-BR" gives "pt".
  for (std::string_view supported : kLanguageTags) {
    if (supported == parts.front()) return supported;
  }
  return "en";
}

std::string_view preferredLanguage(std::string_view acceptLanguage) {
  std::string_view best = "en";
  double bestWeight = 0;
  for (auto item : acceptLanguage | std::views::split(',')) {
    std::string_view entry(item.begin(), item.end());
    size_t semicolon = entry.find(';');
    std::string_view tag = trimmed(entry.substr(0, semicolon));
    double weight = semicolon == std::string_view::npos ? 1 : entryWeight(entry.substr(semicolon + 1));
    // Every unsupported tag resolves to English too; only one that says English means it.
    std::string_view language = resolveLanguage(tag);
    bool named = language != "en" || equalsIgnoringCase(tag.substr(0, tag.find_first_of("-_")), "en");
    // Having to exceed a start of 0 drops entries of weight 0. For "de, fr;q=0.8, ja;q=0.8" the
    // result is "fr": "de" merely falls back to English, and "ja" does not exceed 0.8.
    if (named && weight > bestWeight) {
      best = language;
      bestWeight = weight;
    }
  }
  return best;
}

}  // namespace tamso
