#include "preview/folder_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "http/content.hpp"
#include "http/path_rules.hpp"

namespace tamso {
namespace {

using http::Field;
using http::Status;

constexpr std::array<std::string_view, 4> kIndexNames = {"index.html", "top.html", "index.htm", "top.htm"};

// Server code, keys and database dumps are never served, whatever the folder holds.
constexpr std::array<std::string_view, 15> kRefusedExtensions = {
    ".php", ".php3", ".php4", ".php5", ".phtml", ".phps", ".asp", ".aspx",
    ".jsp", ".cgi",  ".py",   ".go",   ".sql",   ".pem",  ".key"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "/" + path cleaned as a slash-separated path, without its leading "/"; "." for the folder.
std::string fileName(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (std::string_view segment : kept) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name.empty() ? "." : name;
}

bool refusedExtension(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  return std::ranges::find(kRefusedExtensions, lower(last.substr(dot))) != kRefusedExtensions.end();
}

boost::asio::awaitable<void> notFound(http::Exchange& exchange) {
  co_await http::plainTextError(exchange, Status::not_found, "404 page not found");
}

struct OpenEntry {
  UniqueFd fd;
  struct stat info {};
};

std::optional<OpenEntry> openEntry(const ConfinedDir& root, std::string_view name) {
  auto fd = root.openRead(name);
  if (!fd) return std::nullopt;
  OpenEntry entry{std::move(*fd)};
  if (::fstat(entry.fd.get(), &entry.info) != 0) return std::nullopt;
  return entry;
}

boost::asio::awaitable<void> serveFile(http::Exchange& exchange, std::string_view name, const OpenEntry& entry) {
  http::ContentFile file{name, entry.info.st_mtim.tv_sec, entry.fd.get(), static_cast<uint64_t>(entry.info.st_size)};
  co_await http::serveContent(exchange, file);
}

}  // namespace

class FolderHandler::Reading {
 public:
  explicit Reading(FolderHandler& handler) : handler_(handler) {
    std::lock_guard lock(handler_.mu_);
    // Never wait here: the responses a replace waits for may run on this very thread.
    if (handler_.replacing_ || !handler_.root_) return;
    root_ = &*handler_.root_;
    ++handler_.readers_;
  }
  ~Reading() {
    if (!root_) return;
    std::lock_guard lock(handler_.mu_);
    if (--handler_.readers_ == 0) handler_.readersDone_.notify_all();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  [[nodiscard]] const ConfinedDir* root() const { return root_; }

 private:
  FolderHandler& handler_;
  const ConfinedDir* root_ = nullptr;
};

void FolderHandler::replace(std::optional<ConfinedDir> root) {
  std::optional<ConfinedDir> previous;
  {
    std::unique_lock lock(mu_);
    replacing_ = true;
    readersDone_.wait(lock, [this] { return readers_ == 0; });
    previous = std::exchange(root_, std::move(root));
    replacing_ = false;
  }
}

boost::asio::awaitable<void> FolderHandler::serve(http::Exchange& exchange) {
  auto& response = exchange.response();
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  std::string_view method = exchange.method();
  if (method != "GET" && method != "HEAD") {
    response.set(Field::allow, "GET, HEAD");
    co_return co_await http::plainTextError(exchange, Status::method_not_allowed, locale_.text("http.previewOnly"));
  }
  auto target = boost::urls::parse_uri_reference(exchange.request().target());
  if (!target) co_return co_await notFound(exchange);
  std::string path = target->path();
  if (http::refusedPath(path)) co_return co_await notFound(exchange);
  std::string name = fileName(path);
  if (refusedExtension(name)) co_return co_await notFound(exchange);

  Reading reading(*this);
  if (!reading.root()) {
    co_return co_await http::plainTextError(exchange, Status::service_unavailable, locale_.text("stopped"));
  }
  auto entry = openEntry(*reading.root(), name);
  if (!entry) co_return co_await notFound(exchange);
  if (S_ISDIR(entry->info.st_mode)) {
    if (!path.ends_with('/')) {
      boost::urls::url location;
      location.set_path(path + "/");
      if (target->has_query()) location.set_encoded_query(target->encoded_query());
      response.set(Field::location, location.buffer());
      response.result(Status::moved_permanently);
      co_await exchange.send({});
      co_return;
    }
    for (std::string_view index : kIndexNames) {
      std::string indexName = name == "." ? std::string(index) : name + "/" + std::string(index);
      auto page = openEntry(*reading.root(), indexName);
      if (page && S_ISREG(page->info.st_mode)) {
        co_return co_await serveFile(exchange, indexName, *page);
      }
    }
    co_return co_await http::plainTextError(exchange, Status::not_found, locale_.text("warning.index"));
  }
  if (!S_ISREG(entry->info.st_mode)) co_return co_await notFound(exchange);
  co_await serveFile(exchange, name, *entry);
}

std::string folderWarning(const ConfinedDir& root) {
  for (std::string_view index : kIndexNames) {
    auto info = root.status(index);
    if (info && S_ISREG(info->st_mode)) return {};
  }
  return "warning.index";
}

}  // namespace tamso
