#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "locale/catalogs.hpp"

namespace tamso {

// Turns message keys into texts of the current language. The language is one atomic value, so
// request threads read it without ever blocking while the preference store replaces it.
class Localizer {
 public:
  explicit Localizer(const Catalogs& catalogs) : catalogs_(catalogs) {}

  void set(std::string_view tag) { language_ = languageIndex(resolveLanguage(tag)); }
  [[nodiscard]] std::string_view current() const { return kLanguageTags[static_cast<size_t>(language_.load())]; }
  [[nodiscard]] const std::string& text(std::string_view key) const;

 private:
  const Catalogs& catalogs_;
  std::atomic<int> language_{0};
};

}  // namespace tamso
