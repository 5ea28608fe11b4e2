#include "app/update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>

#include "build_settings.hpp"
#include "platform/text.hpp"

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// 256 KiB: far more than a manifest needs, small enough that a wrong answer cannot hurt.
constexpr std::size_t kBodyLimit = 262'144;
// The first request and at most four redirects.
constexpr int kMaxRequests = 5;
constexpr std::string_view kProduct = "Tamso Server";

using Transfer = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of an address that a redirect must keep: scheme, host text and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Result<Origin> originOf(const std::string& address) {
  Url url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail("error.update", "invalid address");
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  // An address without a port means the scheme's default, so "host" and "host:443" are one origin.
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return fail("error.update", "invalid address");
  return Origin{*scheme, *host, *port};
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Response {
  long status = 0;
  std::string body;
  bool tooLarge = false;
};

// Stops the transfer as soon as the body passes the limit, so an endless answer costs nothing.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& response = *static_cast<Response*>(target);
  std::size_t bytes = size * count;
  if (bytes > kBodyLimit - response.body.size()) {
    response.tooLarge = true;
    return 0;
  }
  response.body.append(data, bytes);
  return bytes;
}

void initCurl() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// One handle for the whole fetch, so a redirect on the same host can reuse its connection.
// Redirects are never followed by the library: each one is judged by our own rule first.
Result<Transfer> openTransfer(const UpdateCheckSettings& settings, curl_slist* headers) {
  initCurl();
  Transfer transfer(curl_easy_init(), curl_easy_cleanup);
  if (!transfer) return fail("error.update", "fetch failed: no transfer handle");
  CURL* easy = transfer.get();
  bool set = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody) == CURLE_OK &&
             (settings.caFile.empty() || curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str()) == CURLE_OK);
  if (!set) return fail("error.update", "fetch failed: transfer options refused");
  return transfer;
}

// One request, within what is left of the fetch's time limit.
Result<Response> perform(CURL* easy, const std::string& address, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A limit of 0 would mean "no limit" to the library.
  if (left.count() <= 0) return fail("error.update", "fetch failed: time limit reached");
  Response response;
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  CURLcode code = curl_easy_perform(easy);
  if (response.tooLarge) return fail("error.update", "manifest too large");
  if (code != CURLE_OK) return fail("error.update", std::string("fetch failed: ") + curl_easy_strerror(code));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// The absolute address a redirect leads to, resolved against the request's own address.
std::optional<std::string> redirectTarget(CURL* easy) {
  char* target = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return std::nullopt;
  return std::string(target);
}

// A redirect may only lead to https on the manifest's own host and port.
bool redirectAllowed(const Origin& home, const std::string& target) {
  auto next = originOf(target);
  return next && next->scheme == "https" && *next == home;
}

std::string_view channelFor(std::string_view edition) { return edition == "store" ? "store" : "website"; }

// Keys are matched without regard to case; an exact match wins over one that differs in case.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(std::string(key)); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (equalsIgnoringCase(name, key)) return &value;
  }
  return nullptr;
}

// The version the manifest offers on `channel`, when the manifest is ours and the channel published.
std::optional<std::string> publishedVersion(const Json& manifest, std::string_view channel) {
  const Json* schema = member(manifest, "schemaVersion");
  const Json* product = member(manifest, "product");
  if (!schema || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (!product || !product->is_string() || product->get_ref<const std::string&>() != kProduct) return std::nullopt;
  const Json* channels = member(manifest, "channels");
  const Json* entry = channels ? member(*channels, channel) : nullptr;
  const Json* published = entry ? member(*entry, "published") : nullptr;
  const Json* version = entry ? member(*entry, "version") : nullptr;
  if (!published || !published->is_boolean() || !published->get<bool>()) return std::nullopt;
  if (!version || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const UpdateStatus& status) {
  json = nlohmann::ordered_json::object();
  json["available"] = status.available;
  json["current"] = status.current;
  json["latest"] = status.latest;
}

Result<VersionParts> versionParts(std::string_view text) {
  VersionParts parts{};
  std::size_t count = 0;
  for (auto piece : std::views::split(text, '.')) {
    std::string_view part(piece.begin(), piece.end());
    if (count == parts.size() || part.empty() || !std::ranges::all_of(part, isAsciiDigit)) {
      return fail("error.update", "invalid version");
    }
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count++]);
    if (error != std::errc{}) return fail("error.update", "invalid version", std::make_error_code(error));
  }
  if (count < 3) return fail("error.update", "invalid version");
  return parts;
}

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto newer = versionParts(candidate);
  auto old = versionParts(current);
  return newer && old && *newer > *old;
}

Result<std::string> fetchManifest(const UpdateCheckSettings& settings) {
  const auto deadline = Clock::now() + settings.limit;
  auto home = originOf(settings.manifestUrl);
  if (!home) return std::unexpected(home.error());
  // Caches on the way must ask the origin, so a new release is seen at once.
  HeaderList headers(curl_slist_append(nullptr, "Cache-Control: no-cache"), curl_slist_free_all);
  if (!headers) return fail("error.update", "fetch failed: no header list");
  auto transfer = openTransfer(settings, headers.get());
  if (!transfer) return std::unexpected(transfer.error());

  std::string address = settings.manifestUrl;
  for (int requests = 1;; ++requests) {
    auto response = perform(transfer->get(), address, deadline);
    if (!response) return std::unexpected(response.error());
    auto target = isRedirect(response->status) ? redirectTarget(transfer->get()) : std::nullopt;
    if (!target) {
      if (response->status != 200)
        return fail("error.update", "unexpected status: " + std::to_string(response->status));
      return std::move(response->body);
    }
    if (requests >= kMaxRequests || !redirectAllowed(*home, *target))
      return fail("error.update", "unexpected redirect");
    address = std::move(*target);
  }
}

UpdateStatus evaluateManifest(std::string_view body, std::string_view currentVersion, std::string_view edition) {
  UpdateStatus status{.current = std::string(currentVersion)};
  Json manifest = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto version = publishedVersion(manifest, channelFor(edition));
  if (version && newerVersion(*version, currentVersion)) {
    status.available = true;
    status.latest = std::move(*version);
  }
  return status;
}

UpdateStatus checkUpdates(const UpdateCheckSettings& settings) {
  auto body = fetchManifest(settings);
  if (!body) return UpdateStatus{.current = settings.currentVersion};
  return evaluateManifest(*body, settings.currentVersion, settings.edition);
}

UpdateCheckSettings productUpdateCheck() {
  return {.manifestUrl = std::string(build::updateManifestUrl),
          .currentVersion = std::string(build::buildVersion),
          .edition = std::string(build::buildEdition)};
}

std::string_view updatePageAddress(std::string_view edition) {
  return edition == "store" ? build::storePageUrl : build::websiteDownloadUrl;
}

}  // namespace tamso
