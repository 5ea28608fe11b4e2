/*
 * Keeps a short table of the other machines that made requests, for display as JSON. The tracker
 * lets the next handler answer first, then leaves out this PC's own requests and hands the rest to
 * the log with their status. The log merges them into one row per address under a mutex, and names
 * browser and system from the User-Agent by ordered marker lists. Readers get a sorted copy, and a
 * counter tells them when a new one is worth taking.
 */
#include "preview/connected_devices.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "http/exchange.hpp"

namespace tamso {
namespace {

// Paths are kept for the row's "last failed" note only; a long one says no more cut short.
constexpr size_t kPathLimit = 120;

using Marker = std::pair<std::string_view, std::string_view>;

// Ordered so that the first marker found names the thing: an iPad also says "Macintosh" in
// desktop mode but never the other way round, and Android's User-Agent also says "Linux".
constexpr std::array<Marker, 7> kSystems = {{{"iPhone", "iPhone"},
                                             {"iPad", "iPad"},
                                             {"Android", "Android"},
                                             {"CrOS", "ChromeOS"},
                                             {"Windows", "Windows"},
                                             {"Macintosh", "macOS"},
                                             {"Linux", "Linux"}}};

// Every browser's User-Agent names those it descends from ("Edg/... Chrome/... Safari/..."), so
// the most specific markers come first.
constexpr std::array<Marker, 13> kBrowsers = {{{"EdgA/", "Edge"},
                                               {"EdgiOS/", "Edge"},
                                               {"Edg/", "Edge"},
                                               {"OPR/", "Opera"},
                                               {"OPiOS/", "Opera"},
                                               {"SamsungBrowser/", "Samsung Internet"},
                                               {"FxiOS/", "Firefox"},
                                               {"Firefox/", "Firefox"},
                                               {"CriOS/", "Chrome"},
                                               {"Chrome/", "Chrome"},
                                               {"Safari/", "Safari"},
                                               {"curl/", "curl"},
                                               {"Wget/", "Wget"}}};

template <size_t N>
std::string firstNamed(std::string_view userAgent, const std::array<Marker, N>& markers) {
  for (const auto& [marker, name] : markers) {
    if (userAgent.find(marker) != std::string_view::npos) return std::string(name);
  }
  return {};
}

// Wall-clock time, which can step backwards when the system's clock is set.
int64_t unixMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

BrowserName browserName(std::string_view userAgent) {
  return {firstNamed(userAgent, kBrowsers), firstNamed(userAgent, kSystems)};
}

void to_json(nlohmann::ordered_json& json, const ConnectedDevice& device) {
  json = nlohmann::ordered_json::object();
  json["address"] = device.address;
  json["browser"] = device.browser;
  json["system"] = device.system;
  json["firstSeen"] = device.firstSeen;
  json["lastSeen"] = device.lastSeen;
  json["requests"] = device.requests;
  json["errors"] = device.errors;
  json["lastErrorStatus"] = device.lastErrorStatus;
  json["lastErrorPath"] = device.lastErrorPath;
}

// Rows are keyed by address alone, so two browsers on one device share a row and its counts.
void DeviceLog::record(const DeviceRequest& request) {
  std::lock_guard lock(mu_);
  auto device = std::ranges::find(devices_, request.address, &ConnectedDevice::address);
  if (device == devices_.end()) {
    // Room is made before the new row is added, so the table never exceeds `kLimit`: with 32 rows,
    // a 33rd address replaces the one seen longest ago. A replaced device that returns starts
    // again with fresh counts.
    if (devices_.size() == kLimit) devices_.erase(std::ranges::min_element(devices_, {}, &ConnectedDevice::lastSeen));
    devices_.push_back({.address = std::string(request.address), .firstSeen = request.at});
    device = std::prev(devices_.end());
  }
  BrowserName name = browserName(request.userAgent);
  device->browser = std::move(name.browser);
  device->system = std::move(name.system);
  // Requests take their time before they wait for the lock, so an older one may be recorded later;
  // the maximum keeps `lastSeen` from going back. A new row starts at 0 and so takes this
  // request's time.
  device->lastSeen = std::max(device->lastSeen, request.at);
  device->requests += 1;
  // Browsers ask for a site icon by themselves; a site without one is not failing its visitor.
  const bool iconMissing = request.status == 404 && request.path == "/favicon.ico";
  // The missing icon still counts as a request. Later successes do not clear the last error, so
  // the row keeps showing it.
  if (request.status >= 400 && !iconMissing) {
    device->errors += 1;
    device->lastErrorStatus = request.status;
    device->lastErrorPath = request.path.substr(0, kPathLimit);
  }
  // Raised under the same lock as the rows. A reader should fetch this count before the list: a
  // record that falls between the two calls then shows up as a change next time instead of being
  // missed.
  changes_ += 1;
}

std::vector<ConnectedDevice> DeviceLog::devices() const {
  std::vector<ConnectedDevice> copy;
  {
    // Only the copy is made under the lock; sorting happens after it, so `record` is not held up.
    std::lock_guard lock(mu_);
    copy = devices_;
  }
  // Rows with equal times keep the order in which they were added.
  std::ranges::stable_sort(copy, std::ranges::greater{}, &ConnectedDevice::lastSeen);
  return copy;
}

uint64_t DeviceLog::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

boost::asio::awaitable<void> DeviceTracker::serve(http::Exchange& exchange) {
  // The answer must come first, since the status recorded below is known only then. If this
  // throws, nothing is recorded.
  co_await next_.serve(exchange);
  auto remote = exchange.remote().address();
  if (remote.is_loopback()) co_return;
  std::string address = exchange.remoteAddress();
  // An IPv6 address gets the brackets it has in a Host field: "2001:db8::5" is asked about as
  // "[2001:db8::5]". The log keeps it without them.
  if (next_.allowed(remote.is_v6() ? "[" + address + "]" : address)) co_return;
  std::string_view target = exchange.request().target();
  // The text fields are views into `address` and the exchange, which both outlive this call;
  // `record` copies what it keeps. A target "/a?x=1" is logged as "/a", and one without "?" is
  // passed whole.
  log_.record({.address = std::move(address),
               .userAgent = exchange.request()[http::Field::user_agent],
               .path = target.substr(0, target.find('?')),
               .status = static_cast<int>(exchange.response().result_int()),
               .at = unixMilliseconds()});
}

}  // namespace tamso
