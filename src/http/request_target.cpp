/*
 * Turns a request target into its parts in two steps: readRequestTarget picks a parser by the
 * first character and turns down what it will not take, then fromParts normalizes the path and
 * decodes it. The decoded path is made from the collapsed encoded one, so both come from the same
 * text.
 */
#include "http/request_target.hpp"

#include <boost/url/parse.hpp>

namespace tamso::http {
namespace {

std::string collapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Skips a slash that follows one already kept: "/a///b" becomes "/a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::optional<RequestTarget> fromParts(std::string_view encodedPath, std::optional<std::string_view> query,
                                       std::string_view authority) {
  RequestTarget target;
  if (encodedPath.empty()) encodedPath = "/";
  target.encodedPath =
      encodedPath.find("//") == std::string_view::npos ? std::string(encodedPath) : collapseSlashes(encodedPath);
  // Most paths hold no escape at all, and are their own decoded form.
  if (target.encodedPath.find('%') == std::string::npos) {
    target.path = target.encodedPath;
  } else {
    auto escaped = boost::urls::make_pct_string_view(target.encodedPath);
    if (!escaped) return std::nullopt;
    target.path = escaped->decode();
  }
  if (query) target.query = std::string(*query);
  target.authority = authority;
  return target;
}

}  // namespace

std::string RequestTarget::originForm() const { return query ? encodedPath + "?" + *query : encodedPath; }

std::optional<RequestTarget> readRequestTarget(std::string_view target) {
  auto query = [](const auto& url) -> std::optional<std::string_view> {
    // No query and an empty one stay apart: "/a" gives nothing, "/a?" an empty string, for which
    // originForm still writes the "?".
    if (!url.has_query()) return std::nullopt;
    return std::string_view(url.encoded_query());
  };
  if (target.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(target);
    if (!origin) return std::nullopt;
    return fromParts(origin->encoded_path(), query(*origin), {});
  }
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute || absolute->encoded_host().empty() || absolute->has_userinfo()) return std::nullopt;
  if (absolute->scheme_id() != boost::urls::scheme::http && absolute->scheme_id() != boost::urls::scheme::https) {
    return std::nullopt;
  }
  return fromParts(absolute->encoded_path(), query(*absolute), absolute->encoded_host_and_port());
}

}  // namespace tamso::http
