#include "locale/language_preferences.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/settings_file.hpp"
#include "platform/user_folders.hpp"

namespace tamso {
namespace {

bool validPreference(std::string_view value) { return value == "auto" || languageIndex(value) >= 0; }

std::string storedPreference(const std::filesystem::path& path) {
  if (path.empty()) return "auto";
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return "auto";
  auto language = json.find("language");
  if (language == json.end() || !language->is_string()) return "auto";
  std::string value = language->get<std::string>();
  return validPreference(value) ? value : "auto";
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const LanguageSettings& settings) {
  json = {{"preference", settings.preference}, {"language", settings.language}};
}

std::filesystem::path languageSettingsPath() {
  std::filesystem::path config = userConfigDirectory();
  return config.empty() ? config : config / "TamsoServer" / "settings.json";
}

LanguagePreferences::LanguagePreferences(std::filesystem::path path, std::string system, Localizer& localizer)
    : path_(std::move(path)), system_(std::move(system)), preference_(storedPreference(path_)), localizer_(localizer) {
  apply();
}

void LanguagePreferences::apply() { localizer_.set(preference_ == "auto" ? system_ : preference_); }

LanguageSettings LanguagePreferences::get() {
  std::lock_guard lock(mu_);
  return current();
}

Reply<LanguageSettings> LanguagePreferences::set(std::string_view value) {
  std::lock_guard lock(mu_);
  LanguageSettings before = current();
  if (!validPreference(value)) return {before, Error("error.settings")};
  nlohmann::json stored = {{"language", value}};
  if (!savePreferences(path_, stored.dump())) return {before, Error("error.settings")};
  preference_ = value;
  apply();
  return {current(), std::nullopt};
}

}  // namespace tamso
