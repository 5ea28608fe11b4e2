#include "project/project_entry.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "platform/files.hpp"
#include "platform/path_segments.hpp"
#include "platform/path_text.hpp"
#include "project/project.hpp"

namespace tamso {
namespace {

namespace grammar = boost::urls::grammar;

// Bytes written as they are in an entry's URL path; everything else, each byte of a non-ASCII
// character included, becomes "%XX" with upper-case hex digits.
constexpr grammar::lut_chars kPathChars = grammar::lut_chars(grammar::alnum_chars) + "@-._~$&+,/:;=";

// True when the path is already in its cleaned "/"-separated form, so that the name the user
// picked is exactly the name that is served: no empty, "." or ".." segment, no leading or
// trailing "/", and no hidden or dependency segment.
bool cleanSegments(std::string_view path) {
  // "." and ".." are hidden names.
  return std::ranges::none_of(pathSegments(path),
                              [](std::string_view segment) { return segment.empty() || hiddenOrDependency(segment); });
}

bool regularFile(const std::filesystem::path& path) {
  auto info = entryInfo(path);
  return info && info->file();
}

}  // namespace

Result<void> validateEntryPath(const std::filesystem::path& root, std::string_view entryPath) {
  if (entryPath.empty()) return {};
  constexpr std::string_view kRefused("\\:\0?#", 5);
  if (entryPath.find_first_of(kRefused) != std::string_view::npos || !cleanSegments(entryPath) ||
      !pageFile(entryPath)) {
    return fail("error.entryFile");
  }
  std::filesystem::path page = root / textPath(entryPath);
  if (!regularFile(page) || !withinProject(root, page)) return fail("error.entryFile");
  return {};
}

std::string entryURLPath(std::string_view entryPath) {
  return boost::urls::encode(entryPath, kPathChars, boost::urls::encoding_opts(false, false, false));
}

}  // namespace tamso
