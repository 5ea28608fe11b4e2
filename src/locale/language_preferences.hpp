#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "locale/localizer.hpp"
#include "platform/error.hpp"

namespace tamso {

// The stored choice ("auto" or a supported tag) and the language in effect.
struct LanguageSettings {
  std::string preference;
  std::string language;
  friend bool operator==(const LanguageSettings&, const LanguageSettings&) = default;
};

void to_json(nlohmann::ordered_json& json, const LanguageSettings& settings);

// <configuration folder>/TamsoServer/settings.json, or empty when no configuration folder is known.
[[nodiscard]] std::filesystem::path languageSettingsPath();

// One key of the settings file: null when the file, or the key, is missing or unreadable.
[[nodiscard]] nlohmann::json storedSetting(const std::filesystem::path& path, std::string_view key);
// Replaces one key of the settings file and keeps the others, so that the language and the
// app's switches never undo one another.
[[nodiscard]] Result<void> storeSetting(const std::filesystem::path& path, std::string_view key,
                                        const nlohmann::json& value);

// The user's language choice, stored in its settings file and applied to the shared localizer.
// `set` holds the lock across the file write, so the file and the choice in memory never disagree.
class LanguagePreferences {
 public:
  // newLanguagePreferences: reads the stored choice (anything unusable counts as "auto") and sets
  // the localizer to it, or to the system's language for "auto".
  LanguagePreferences(std::filesystem::path path, std::string system, Localizer& localizer);

  LanguageSettings get();
  // Stores "auto" or an exactly written supported tag; anything else, or a failed write, gives
  // "error.settings" with the settings as they were.
  Reply<LanguageSettings> set(std::string_view value);

 private:
  [[nodiscard]] LanguageSettings current() const { return {preference_, std::string(localizer_.current())}; }
  void apply();

  std::mutex mu_;
  const std::filesystem::path path_;
  const std::string system_;
  std::string preference_ = "auto";
  Localizer& localizer_;
};

}  // namespace tamso
