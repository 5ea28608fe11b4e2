/*
 * Decides which request paths and file names are refused, and writes the file-name rule out a
 * second time as a regular expression. secretFileName and secretFilePattern read the same two word
 * lists, so a word added there reaches both; the test for a trailing "~" is written in each.
 */
#include "http/path_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/path_segments.hpp"
#include "platform/text.hpp"

namespace tamso::http {
namespace {

constexpr std::array<std::string_view, 12> kSecretExtensions = {"sql", "pem", "key",    "bak", "orig", "save",
                                                                "swp", "inc", "sqlite", "db",  "p12",  "pfx"};
// Private SSH keys; their ".pub" halves go with them.
constexpr std::array<std::string_view, 2> kSecretPrefixes = {"id_rsa", "id_ed25519"};

}  // namespace

bool refusedPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return true;
  return std::ranges::any_of(pathSegments(path), hiddenOrDependency);
}

bool secretFileName(std::string_view name) {
  if (name.ends_with('~')) return true;
  for (std::string_view prefix : kSecretPrefixes) {
    if (startsWithIgnoringCase(name, prefix)) return true;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = name.substr(dot + 1);
  return std::ranges::any_of(kSecretExtensions,
                             [&](std::string_view secret) { return equalsIgnoringCase(extension, secret); });
}

std::string secretFilePattern() {
  auto join = [](const auto& words) {
    std::string out;
    for (std::string_view word : words) out += (out.empty() ? "" : "|") + std::string(word);
    return out;
  };
  // Words go in unescaped, so one with a regex character such as "." would match more than
  // secretFileName does.
  return "~$|^(" + join(kSecretPrefixes) + ")|\\.(" + join(kSecretExtensions) + ")$";
}

}  // namespace tamso::http
