#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/path_text.hpp"

namespace tamso {

// Where the run times lie in the run-time folder and how they are called, on this system. On
// Windows the folder holds what the official Windows zips unpack to (Apache 2.4 as Apache24, PHP
// 8 thread-safe with its Apache module, Python's embeddable package, Node.js); on Linux it holds
// links to the distribution's programs, which scripts/runtimes makes. docs/platform.md lists both.
struct RuntimeLayout {
  std::string_view apache;     // below the run-time folder
  std::string_view phpModule;  // in "php", loaded by Apache
  std::string_view python;     // in "python"
  std::string_view node;       // in "node"
  // An extension's file in "php/ext" is this prefix, its name and this suffix.
  std::string_view phpExtensionPrefix;
  std::string_view phpExtensionSuffix;
  // Apache's multi-processing module when it must be loaded (Windows' is built in).
  std::string_view apacheMpm;
  // Apache's own arguments after "-f <httpd.conf>".
  std::string_view apacheForeground;
  char pathListSeparator;
  bool caseBlindEnvironment;  // whether "Path" and "PATH" name one variable
};

#ifdef _WIN32
inline constexpr RuntimeLayout kRuntimeLayout{.apache = "apache/Apache24/bin/httpd.exe",
                                              .phpModule = "php8apache2_4.dll",
                                              .python = "python.exe",
                                              .node = "node.exe",
                                              .phpExtensionPrefix = "php_",
                                              .phpExtensionSuffix = ".dll",
                                              .apacheMpm = "",
                                              .apacheForeground = "",
                                              .pathListSeparator = ';',
                                              .caseBlindEnvironment = true};
#else
// In the foreground Apache stays the supervisor's child instead of detaching into a session of
// its own. Debian's Apache has no MPM built in, and PHP's module needs the prefork one.
inline constexpr RuntimeLayout kRuntimeLayout{.apache = "apache/Apache24/bin/httpd",
                                              .phpModule = "libphp8.so",
                                              .python = "python3",
                                              .node = "node",
                                              .phpExtensionPrefix = "",
                                              .phpExtensionSuffix = ".so",
                                              .apacheMpm = "mpm_prefork",
                                              .apacheForeground = "-DFOREGROUND",
                                              .pathListSeparator = ':',
                                              .caseBlindEnvironment = false};
#endif

// A file or program of the run-time folder: `relative` (as the layout names it, with "/") below
// `runtimes`, in the system's own form.
[[nodiscard]] inline std::filesystem::path runtimePath(const std::filesystem::path& runtimes,
                                                       std::string_view relative) {
  return runtimes / textPath(relative).make_preferred();
}

}  // namespace tamso
