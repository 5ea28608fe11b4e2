#include "backend/apache_boundary.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <span>

#include "http/content.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

// Missing names are the back end's to answer; a file standing where a folder is expected
// (PHP's "index.php/route" path info) cannot leave the folder either.
bool missingName(const Error& error) {
  return error.cause == std::errc::no_such_file_or_directory || error.cause == std::errc::not_a_directory;
}

}  // namespace

ApacheVerdict ApacheBoundaries::check(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (!apache_) return ApacheVerdict::kForward;
  if (boundaries_.empty()) return ApacheVerdict::kRefuse;
  const ApacheBoundary* chosen = &boundaries_.front();
  std::string name(path.starts_with('/') ? path.substr(1) : path);
  for (const ApacheBoundary& boundary : std::span(boundaries_).subspan(1)) {
    bool exact = path == boundary.url;
    bool inside = boundary.file.empty() && path.starts_with(boundary.url + "/");
    if (!exact && !inside) continue;
    if (!boundary.file.empty()) {
      name = boundary.file;
    } else if (exact) {
      return ApacheVerdict::kRedirect;
    } else {
      name = path.substr(boundary.url.size() + 1);
    }
    chosen = &boundary;
    break;
  }
  if (name.empty()) name = ".";
  auto reached = chosen->root.reach(name);
  return reached || missingName(reached.error()) ? ApacheVerdict::kForward : ApacheVerdict::kRefuse;
}

void ApacheBoundaries::close() {
  std::unique_lock lock(mu_);
  boundaries_.clear();
}

Result<std::vector<ApacheBoundary>> openApacheBoundaries(const fs::path& project,
                                                         const std::vector<URLMapping>& mappings) {
  std::vector<ApacheBoundary> boundaries;
  auto root = ConfinedDir::open(project);
  if (!root) return std::unexpected(root.error());
  boundaries.push_back({{}, {}, std::move(*root)});
  for (const URLMapping& mapping : mappings) {
    fs::path target = mapping.target;
    std::error_code error;
    bool folder = fs::is_directory(target, error);
    if (error) return fail(error.message(), error);
    auto opened = ConfinedDir::open(folder ? target : target.parent_path());
    if (!opened) return std::unexpected(opened.error());
    boundaries.push_back({mapping.url, folder ? std::string() : target.filename().string(), std::move(*opened)});
  }
  return boundaries;
}

boost::asio::awaitable<bool> allowApachePath(http::Exchange& exchange, const ApacheBoundaries& boundaries) {
  auto target = boost::urls::parse_uri_reference(exchange.request().target());
  if (!target) {
    co_await http::plainTextError(exchange, http::Status::not_found, "404 page not found");
    co_return false;
  }
  std::string path = target->path();
  ApacheVerdict verdict = boundaries.check(path);
  if (verdict == ApacheVerdict::kForward) co_return true;
  if (verdict == ApacheVerdict::kRefuse) {
    co_await http::plainTextError(exchange, http::Status::not_found, "404 page not found");
    co_return false;
  }
  boost::urls::url location;
  location.set_path(path + "/");
  if (target->has_query()) location.set_encoded_query(target->encoded_query());
  exchange.response().set(http::Field::location, location.buffer());
  exchange.response().result(http::Status::permanent_redirect);
  co_await exchange.send({});
  co_return false;
}

}  // namespace tamso
