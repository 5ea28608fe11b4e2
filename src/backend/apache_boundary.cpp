#include "backend/apache_boundary.hpp"

#include <boost/url/url.hpp>
#include <mutex>
#include <span>

#include "backend/apache_config.hpp"
#include "http/content.hpp"
#include "platform/path_text.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

// Missing names are the back end's to answer; a file standing where a folder is expected
// (PHP's "index.php/route" path info) cannot leave the folder either.
bool missingName(const Error& error) {
  return error.cause == std::errc::no_such_file_or_directory || error.cause == std::errc::not_a_directory;
}

// A name that could not be reached: the back end answers for one that does not exist; one that
// leaves its folder, or cannot be looked at, is refused.
ApacheVerdict verdictOn(const Error& error) {
  return missingName(error) ? ApacheVerdict::kForward : ApacheVerdict::kRefuse;
}

// A folder is answered with the first of its index pages that Apache finds, and Apache follows
// links to find it: the page it would pick must stay inside too.
ApacheVerdict checkFolderIndex(const ConfinedDir& root, std::string_view folder) {
  for (std::string_view index : kDirectoryIndex) {
    std::string page = folder == "." ? std::string(index) : std::string(folder) + "/" + std::string(index);
    auto reached = root.reach(page);
    if (reached) return ApacheVerdict::kForward;
    if (!missingName(reached.error())) return ApacheVerdict::kRefuse;
  }
  return ApacheVerdict::kForward;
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
  // Apache serves a folder's index page only for a path that ends in "/"; it redirects the bare
  // form of a folder there first.
  if (path.ends_with('/')) {
    auto reached = chosen->root.reach(name);
    if (!reached) return verdictOn(reached.error());
    return checkFolderIndex(chosen->root, name);
  }
  if (chosen->reached->find(chosen->root, name)) return ApacheVerdict::kForward;
  auto reached = chosen->root.status(name);
  if (!reached) return verdictOn(reached.error());
  chosen->reached->remember(name, *reached, {});
  return ApacheVerdict::kForward;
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
    fs::path target = textPath(mapping.target);
    std::error_code error;
    bool folder = fs::is_directory(target, error);
    if (error) return failSystem(mapping.target, error);
    auto opened = ConfinedDir::open(folder ? target : target.parent_path());
    if (!opened) return std::unexpected(opened.error());
    boundaries.push_back({mapping.url, folder ? std::string() : pathText(target.filename()), std::move(*opened)});
  }
  return boundaries;
}

boost::asio::awaitable<bool> allowApachePath(http::Exchange& exchange, const ApacheBoundaries& boundaries) {
  const auto& target = exchange.target();
  if (!target) {
    co_await http::plainTextError(exchange, http::Status::not_found, "404 page not found");
    co_return false;
  }
  const std::string& path = target->path;
  ApacheVerdict verdict = boundaries.check(path);
  if (verdict == ApacheVerdict::kForward) co_return true;
  if (verdict == ApacheVerdict::kRefuse) {
    co_await http::plainTextError(exchange, http::Status::not_found, "404 page not found");
    co_return false;
  }
  boost::urls::url location;
  location.set_path(path + "/");
  if (target->query) location.set_encoded_query(*target->query);
  exchange.response().set(http::Field::location, location.buffer());
  exchange.response().result(http::Status::permanent_redirect);
  co_await exchange.send({});
  co_return false;
}

}  // namespace tamso
