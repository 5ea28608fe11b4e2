#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// What the page learns from an update check. `latest` is filled only when `available` is true.
struct UpdateStatus {
  bool available = false;
  std::string current;
  std::string latest;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"available", "current", "latest"}, in that order.
void to_json(nlohmann::ordered_json& json, const UpdateStatus& status);

// Everything one update check needs; the build's values come from `productUpdateCheck`, tests
// point it at their own server and certificate authority.
struct UpdateCheckSettings {
  std::string manifestUrl;
  std::string currentVersion;
  std::string edition;
  // Connection, redirects and body together.
  std::chrono::milliseconds limit{4000};
  // A PEM file of trusted authorities; empty means the system's trust store.
  std::string caFile;
};

using VersionParts = std::array<std::uint64_t, 4>;

// Three or four dot-separated runs of ASCII digits, each within 64 bits; a missing fourth part is 0.
[[nodiscard]] Result<VersionParts> versionParts(std::string_view text);
// False whenever either text is not a valid version.
[[nodiscard]] bool newerVersion(std::string_view candidate, std::string_view current);

// Reads the manifest over HTTPS: only status 200, at most 262,144 bytes of body, and redirects
// only to https on the manifest's own host, at most four of them.
[[nodiscard]] Result<std::string> fetchManifest(const UpdateCheckSettings& settings);
// Judges a manifest body against the running version and edition; any fault means no update.
[[nodiscard]] UpdateStatus evaluateManifest(std::string_view body, std::string_view currentVersion,
                                            std::string_view edition);
// One fetch and its evaluation. Never fails: every failure is the no-update status.
[[nodiscard]] UpdateStatus checkUpdates(const UpdateCheckSettings& settings);

// The settings this build checks with: its manifest address, version and edition.
[[nodiscard]] UpdateCheckSettings productUpdateCheck();
// Where the user gets an update: the store page for the store edition, else the website's downloads.
[[nodiscard]] std::string_view updatePageAddress(std::string_view edition);

}  // namespace tamso
