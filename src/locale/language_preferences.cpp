/*
 * Keeps the user's language choice in a JSON settings file and in the shared localizer. The
 * constructor reads the stored value; a change is validated, written to the file, and only then
 * taken into memory and applied. Reading treats a missing or unparsable file as one without
 * settings, whereas a failed write is reported to the caller.
 */
#include "locale/language_preferences.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/settings_file.hpp"
#include "platform/user_folders.hpp"

namespace tamso {
namespace {

bool validPreference(std::string_view value) { return value == "auto" || languageIndex(value) >= 0; }

nlohmann::json readSettings(const std::filesystem::path& path) {
  if (path.empty()) return nlohmann::json::object();
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // A file that could not be opened leaves the text empty, which does not parse, so it takes the
  // same way out as a damaged one.
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return json.is_object() ? json : nlohmann::json::object();
}

std::string storedPreference(const std::filesystem::path& path) {
  auto language = storedSetting(path, "language");
  if (!language.is_string()) return "auto";
  std::string value = language.get<std::string>();
  return validPreference(value) ? value : "auto";
}

}  // namespace

nlohmann::json storedSetting(const std::filesystem::path& path, std::string_view key) {
  auto settings = readSettings(path);
  auto found = settings.find(key);
  return found == settings.end() ? nlohmann::json() : *found;
}

Result<void> storeSetting(const std::filesystem::path& path, std::string_view key, const nlohmann::json& value) {
  // Every setting lives in the one file: writers take turns, so that one's change is not lost
  // to another's write of what it read before.
  static std::mutex writing;
  std::lock_guard lock(writing);
  auto settings = readSettings(path);
  settings[std::string(key)] = value;
  return savePreferences(path, settings.dump());
}

void to_json(nlohmann::ordered_json& json, const LanguageSettings& settings) {
  json = {{"preference", settings.preference}, {"language", settings.language}};
}

std::filesystem::path languageSettingsPath() {
  std::filesystem::path config = userConfigDirectory();
  return config.empty() ? config : config / "TamsoServer" / "settings.json";
}

// The stored choice is read through path_, not the moved-from parameter, which works because path_
// is declared before preference_.
LanguagePreferences::LanguagePreferences(std::filesystem::path path, std::string system, Localizer& localizer)
    : path_(std::move(path)), system_(std::move(system)), preference_(storedPreference(path_)), localizer_(localizer) {
  apply();
}

// Localizer::set resolves the tag, so "auto" with a system language of "pt-BR" puts "pt" in
// effect. After construction the caller must hold mu_.
void LanguagePreferences::apply() { localizer_.set(preference_ == "auto" ? system_ : preference_); }

LanguageSettings LanguagePreferences::get() {
  std::lock_guard lock(mu_);
  return current();
}

Reply<LanguageSettings> LanguagePreferences::set(std::string_view value) {
  std::lock_guard lock(mu_);
  LanguageSettings before = current();
  if (!validPreference(value)) return {before, Error("error.settings")};
  // Written before preference_ changes, so a failed write leaves nothing in memory to undo.
  if (!storeSetting(path_, "language", value)) return {before, Error("error.settings")};
  preference_ = value;
  apply();
  return {current(), std::nullopt};
}

}  // namespace tamso
