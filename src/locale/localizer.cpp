/*
 * Finds a message in the current language, then in English, then falls back to the English generic
 * error text and at last to an empty string.
 */
#include "locale/localizer.hpp"

namespace tamso {
namespace {

const std::string* lookup(const Catalog& catalog, std::string_view key) {
  auto found = catalog.find(key);
  // An empty text counts as missing, so it falls through to English.
  return found == catalog.end() || found->second.empty() ? nullptr : &found->second;
}

}  // namespace

const std::string& Localizer::text(std::string_view key) const {
  const Catalog& english = catalogs_.byLanguage[0];
  if (auto* text = lookup(catalogs_.byLanguage[static_cast<size_t>(language_.load())], key)) return *text;
  if (auto* text = lookup(english, key)) return *text;
  static const std::string kNoText;
  auto* generic = lookup(english, "error.generic");
  return generic ? *generic : kNoText;
}

}  // namespace tamso
