#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "project/project_options.hpp"

namespace tamso {

// What "httpd.conf" is generated from. Folders are absolute.
struct ApacheSite {
  std::filesystem::path project;
  std::filesystem::path runtimes;
  std::filesystem::path session;
  int port = 0;
  bool phpHtml = false;
  std::vector<URLMapping> mappings;
};

// The pages Apache serves for a folder, in the order it tries them.
inline constexpr std::array<std::string_view, 6> kDirectoryIndex = {"index.php", "index.html", "top.html",
                                                                    "index.htm", "top.htm",    "top.php"};

// `value` in double quotes with backslashes turned into slashes; "invalid Apache config value"
// for a double quote, CR, LF or NUL, which no quoting in Apache's syntax could carry.
[[nodiscard]] Result<std::string> apacheQuote(std::string_view value);

// The whole "httpd.conf" of a site. Reads the file system only to tell folder mappings from file
// mappings; a target that has gone since validation gives the error of its status read.
[[nodiscard]] Result<std::string> buildApacheConfig(const ApacheSite& site);

// The session's "php.ini". Extensions are listed only when the extension folder has them, and
// after the extensions they need, so a clean start logs no warning.
[[nodiscard]] std::string buildPhpSettings(const std::filesystem::path& runtimes, const std::filesystem::path& session);

}  // namespace tamso
