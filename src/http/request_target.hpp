#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamso::http {

// The one reading of a request target that every check and the forwarding share. Origin-form
// ("/path?query") is read as a path even when it starts with "//", which a URI-reference parse
// would take for an authority; absolute-form ("http://host/path") gives its path and authority.
// Runs of "/" are collapsed in both forms of the path, as the static handler's cleaning and
// Apache's slash merging do, so a check sees the name the server will open.
struct RequestTarget {
  std::string path;                  // percent-decoded; starts with "/"
  std::string encodedPath;           // as sent, for forwarding; starts with "/"
  std::optional<std::string> query;  // as sent, without the "?"
  std::string authority;             // host[:port] of an absolute-form target, else empty

  // The origin-form to forward: the encoded path and the query.
  [[nodiscard]] std::string originForm() const;
};

// Nothing for a target of another form (authority-form, "*"), a scheme other than http(s),
// user information, or a malformed percent-encoding.
[[nodiscard]] std::optional<RequestTarget> readRequestTarget(std::string_view target);

}  // namespace tamso::http
