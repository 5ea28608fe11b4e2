#include "app/update.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>

#include "build_settings.hpp"
#include "platform/https_get.hpp"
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

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of an address that a redirect must keep: scheme, host text and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Result<Origin> originOf(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url || !url->has_authority()) return fail("error.update", "invalid address");
  // An address without a port means the scheme's default, so "host" and "host:443" are one origin.
  std::string port = url->has_port() ? std::string(url->port()) : "";
  if (port.empty() && url->scheme_id() == boost::urls::scheme::https) port = "443";
  if (port.empty() && url->scheme_id() == boost::urls::scheme::http) port = "80";
  return Origin{lowerCase(url->scheme()), lowerCase(url->encoded_host()), std::move(port)};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a redirect's Location leads to, resolved against the request's own address.
std::optional<std::string> redirectTarget(std::string_view address, std::string_view location) {
  auto base = boost::urls::parse_absolute_uri(address);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  if (boost::urls::resolve(*base, *reference, target).has_error()) return std::nullopt;
  return std::string(target.buffer());
}

// The failures of the transfer, as the update check tells them.
Error fetchError(const Error& error) {
  if (error.key == "error.httpsTooLarge") return {"error.update", "manifest too large"};
  if (error.key == "error.httpsTimeout") return {"error.update", "fetch failed: time limit reached"};
  return {"error.update", "fetch failed: " + error.detail};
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
  auto client = HttpsClient::open(settings.caFile);
  if (!client) return std::unexpected(fetchError(client.error()));
  // Caches on the way must ask the origin, so a new release is seen at once.
  const std::vector<std::string> headers{"Cache-Control: no-cache"};

  std::string address = settings.manifestUrl;
  for (int requests = 1;; ++requests) {
    auto answer = (*client)->get(address, headers, kBodyLimit, deadline);
    if (!answer) return std::unexpected(fetchError(answer.error()));
    auto target = isRedirect(answer->status) ? redirectTarget(address, answer->location) : std::nullopt;
    if (!target) {
      if (answer->status != 200) return fail("error.update", "unexpected status: " + std::to_string(answer->status));
      return std::move(answer->body);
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
