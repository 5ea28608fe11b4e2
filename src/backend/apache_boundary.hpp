#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "platform/confined_dir.hpp"
#include "platform/remembered_names.hpp"
#include "project/project_options.hpp"

namespace tamso {

// The folder that serves one URL prefix in Apache mode: the project folder (empty `url`), a
// mapped folder, or the folder of a mapped file (`file` names the one file reachable there).
struct ApacheBoundary {
  std::string url;
  std::string file;
  ConfinedDir root;
  // Names lately found inside: the proxy checks the same few names over and over.
  std::unique_ptr<RememberedNames<>> reached = std::make_unique<RememberedNames<>>();
};

// What the proxy decides about a request path before Apache sees it.
enum class ApacheVerdict { kForward, kRedirect, kRefuse };

// The boundaries of a running Apache project. Checks may run on many threads while `close`
// releases the folder handles; once closed every check refuses.
class ApacheBoundaries {
 public:
  ApacheBoundaries() = default;
  explicit ApacheBoundaries(std::vector<ApacheBoundary> boundaries)
      : boundaries_(std::move(boundaries)), apache_(true) {}

  // Forward when the path's name stays inside the folder that serves it (or does not exist:
  // the back end answers for it), redirect a mapped folder's bare URL to its "/" form, refuse
  // a name that leaves its folder.
  [[nodiscard]] ApacheVerdict check(std::string_view path) const;
  void close();

 private:
  mutable std::shared_mutex mu_;
  std::vector<ApacheBoundary> boundaries_;
  bool apache_ = false;  // without boundaries (Python, Node.js) every path is forwarded
};

// One boundary for the project folder, then one per mapping in order. Leaves nothing open on
// failure.
[[nodiscard]] Result<std::vector<ApacheBoundary>> openApacheBoundaries(const std::filesystem::path& project,
                                                                       const std::vector<URLMapping>& mappings);

// Checks the request against the boundaries; when it may not be forwarded, answers it (308 to the
// folder's "/" form, or 404) and gives false.
boost::asio::awaitable<bool> allowApachePath(http::Exchange& exchange, const ApacheBoundaries& boundaries);

}  // namespace tamso
