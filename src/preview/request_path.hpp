#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamso {

// How a static site names the file a request asks for.
struct RequestPath {
  std::string decoded;  // the request's percent-decoded URL path
  std::string name;     // relative to the site's folder, "/"-separated, cleaned; "." for the folder
};

// Checks made before the folder is touched, so a refused request is answered the same way
// whether the file exists or not: no backslash, colon or NUL; no segment that is hidden (leading
// ".", which covers "." and "..") or a dependency folder; no server code, keys or database
// dumps by extension. Nothing when refused.
[[nodiscard]] std::optional<RequestPath> staticRequestPath(std::string_view decodedPath);

}  // namespace tamso
