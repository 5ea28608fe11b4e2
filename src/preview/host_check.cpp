#include "preview/host_check.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cctype>

#include "http/content.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/text.hpp"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRelistInterval = std::chrono::seconds(2);
constexpr std::string_view kMisdirected =
    "421 Misdirected Request: open the preview through localhost or an address of this PC";

// The host of a Host value without its port, in lower case, without a final dot, and an IPv6
// literal without its brackets; nothing when malformed.
std::optional<std::string> hostPart(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  if (host.ends_with('.')) host.remove_suffix(1);
  return lowerCase(host);
}

bool loopbackName(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  boost::system::error_code invalid;
  auto address = boost::asio::ip::make_address_v4(host, invalid);
  return !invalid && address.is_loopback();
}

}  // namespace

HostNames systemHostNames() {
  HostNames names;
  if (auto interfaces = listNetworkInterfaces()) {
    for (const NetworkInterface& interface : *interfaces) {
      for (const InterfaceAddress& address : interface.addresses) names.insert(address.address);
    }
  }
  std::string host = lowerCase(hostName());
  if (!host.empty()) {
    names.insert(host);
    names.insert(host + ".local");
  }
  return names;
}

HostCheck::HostCheck(http::Handler& next, Lister lister)
    : next_(next),
      lister_(std::move(lister)),
      names_(std::make_shared<const HostNames>(lister_())),
      listedAt_(Clock::now().time_since_epoch().count()) {}

bool HostCheck::known(std::string_view name) const {
  auto names = names_.load();
  return names->contains(std::string(name));
}

bool HostCheck::allowed(std::string_view value) {
  // A request without a Host (HTTP/1.0) names no site, so it cannot be one rebound by a page.
  if (value.empty()) return true;
  auto host = hostPart(value);
  if (!host) return false;
  if (loopbackName(*host) || known(*host)) return true;
  // An address may have come up since the last listing; one thread lists again, and only now and then.
  auto last = listedAt_.load();
  auto now = Clock::now().time_since_epoch().count();
  if (Clock::duration(now - last) < kRelistInterval || !listedAt_.compare_exchange_strong(last, now)) return false;
  names_.store(std::make_shared<const HostNames>(lister_()));
  return known(*host);
}

boost::asio::awaitable<void> HostCheck::serve(http::Exchange& exchange) {
  if (!allowed(exchange.host())) {
    co_return co_await http::plainTextError(exchange, http::Status::misdirected_request, kMisdirected);
  }
  co_await next_.serve(exchange);
}

}  // namespace tamso
