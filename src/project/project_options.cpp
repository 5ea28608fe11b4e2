/*
 * Turns the options of a project folder into JSON and back, and keeps them in one file per folder
 * under the application's data folder. Saving goes from to_json through encodeProjectOptions to
 * savePreferences; loading reads the whole file and hands its text to decodeProjectOptions. Both
 * directions take the file name from projectSettingsPath, so a folder must be spelled the same way
 * each time for its options to be found again.
 */
#include "project/project_options.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/hex.hpp"
#include "platform/path_text.hpp"
#include "platform/settings_file.hpp"
#include "platform/text.hpp"
#include "platform/user_folders.hpp"

namespace tamso {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

bool sameKey(std::string_view key, std::string_view name) { return equalsIgnoringCase(key, name); }

// Takes a JSON string into `field`; any other type (null included) leaves the field as it was.
void takeText(const Json& value, std::string& field) {
  if (value.is_string()) field = value.get<std::string>();
}

void takeFlag(const Json& value, bool& field) {
  if (value.is_boolean()) field = value.get<bool>();
}

URLMapping decodeMapping(const Json& value) {
  URLMapping mapping;
  // An element that is not an object still yields a mapping, with both strings empty, so the
  // decoded list is as long as the stored array.
  if (!value.is_object()) return mapping;
  for (const auto& [key, member] : value.items()) {
    if (sameKey(key, "url")) takeText(member, mapping.url);
    if (sameKey(key, "target")) takeText(member, mapping.target);
  }
  return mapping;
}

void decodeMappings(const Json& value, std::optional<std::vector<URLMapping>>& field) {
  // Null clears the field and an array replaces it whole, so a later list never adds to an earlier
  // one; a value of another type falls through and changes nothing.
  if (value.is_null()) {
    field.reset();
  } else if (value.is_array()) {
    std::vector<URLMapping> mappings;
    std::ranges::transform(value, std::back_inserter(mappings), decodeMapping);
    field = std::move(mappings);
  }
}

std::string hexDigest(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexText(digest);
}

}  // namespace

void to_json(Json& json, const ProjectOptions& options) {
  // Stays null when the options hold no list; an empty list becomes [] below.
  Json mappings = nullptr;
  if (options.mappings) {
    mappings = Json::array();
    for (const auto& mapping : *options.mappings)
      mappings.push_back({{"url", mapping.url}, {"target", mapping.target}});
  }
  json = {{"mode", options.mode},
          {"entryPath", options.entryPath},
          {"phpHtml", options.phpHtml},
          {"mappings", std::move(mappings)},
          {"singlePageApp", options.singlePageApp},
          {"liveReload", options.liveReload}};
}

std::string encodeProjectOptions(const ProjectOptions& options) {
  // Paths that are not valid UTF-8 cannot be told in JSON; replacing keeps the save from failing.
  return Json(options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ProjectOptions decodeProjectOptions(std::string_view text) {
  ProjectOptions options;
  // With exceptions off, bad text parses to a discarded value, which is not an object, so the next
  // test covers both cases.
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return options;
  for (const auto& [key, value] : json.items()) {
    // With {"MODE":"static","mode":7} both keys match, but 7 is not a string, so mode stays
    // "static".
    if (sameKey(key, "mode")) takeText(value, options.mode);
    if (sameKey(key, "entryPath")) takeText(value, options.entryPath);
    if (sameKey(key, "phpHtml")) takeFlag(value, options.phpHtml);
    if (sameKey(key, "singlePageApp")) takeFlag(value, options.singlePageApp);
    if (sameKey(key, "liveReload")) takeFlag(value, options.liveReload);
    if (sameKey(key, "mappings")) decodeMappings(value, options.mappings);
  }
  return options;
}

fs::path projectSettingsPath(const fs::path& folder) {
  return appDataDirectory() / "projects" / (hexDigest(pathText(folder)) + ".json");
}

ProjectOptions loadProjectOptions(const fs::path& folder) {
  std::ifstream file(projectSettingsPath(folder), std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return decodeProjectOptions(text.str());
}

Result<void> saveProjectOptions(const fs::path& folder, const ProjectOptions& options) {
  return savePreferences(projectSettingsPath(folder), encodeProjectOptions(options));
}

}  // namespace tamso
