/*
 * Turns one preview URL into an ordered list of findings about the way from a phone to this PC.
 * checkPhoneConnection takes the address and port out of the URL, looks up the adapter that
 * carries the address, and passes these to small helpers that each make one PhoneCheck. The
 * helpers hand around pointers into the caller's interfaces and state, so both must stay unchanged
 * during the call. Nothing is kept between calls, and wording is left to the reader of the message
 * keys.
 */
#include "preview/phone_checks.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "http/probe.hpp"

namespace tamso {
namespace {

// A server that is up answers its own machine within milliseconds; the limit is for one that hangs.
constexpr std::chrono::milliseconds kAnswerLimit{2000};

PhoneCheck ok(std::string key, std::vector<std::pair<std::string, std::string>> values) {
  return {.key = std::move(key), .values = std::move(values), .status = CheckStatus::kOk, .fix = {}, .command = {}};
}

PhoneCheck warning(std::string key, std::vector<std::pair<std::string, std::string>> values, std::string fix,
                   std::string command = {}) {
  return {.key = std::move(key),
          .values = std::move(values),
          .status = CheckStatus::kWarning,
          .fix = std::move(fix),
          .command = std::move(command)};
}

// The result points into the caller's span, not at a copy: tunnelCheck later compares it by
// identity.
const NetworkInterface* adapterWith(std::span<const NetworkInterface> interfaces, std::string_view address) {
  auto found = std::ranges::find_if(interfaces, [address](const NetworkInterface& interface) {
    return std::ranges::find(interface.addresses, address, &InterfaceAddress::address) != interface.addresses.end();
  });
  return found == interfaces.end() ? nullptr : &*found;
}

PhoneCheck adapterCheck(const NetworkInterface& adapter) {
  // The link is tested before the kind, so an unplugged virtual adapter reports only its missing
  // link.
  if (!adapter.connected) return warning("phoneCheck.adapterNoLink", {{"adapter", adapter.name}}, "phoneCheck.fixLink");
  if (adapter.kind == AdapterKind::kVirtual)
    return warning("phoneCheck.adapterVirtual", {{"adapter", adapter.name}}, "phoneCheck.fixOtherNetwork");
  return ok("phoneCheck.adapterOk", {{"adapter", adapter.name}});
}

// A real request from this PC to the address the phone is given, as the phone would send it.
PhoneCheck answerCheck(const std::string& address, int port, http::ProbeScheme scheme) {
  // Built before the probe because both outcomes carry the same address and port.
  std::vector<std::pair<std::string, std::string>> values = {{"address", address}, {"port", std::to_string(port)}};
  if (http::probeHttp(address, port, kAnswerLimit, scheme)) return ok("phoneCheck.answers", std::move(values));
  return warning("phoneCheck.noAnswer", std::move(values), "phoneCheck.fixRestart");
}

const NetworkURL* networkFor(const ServerState& state, std::string_view url) {
  auto found = std::ranges::find(state.networks, url, &NetworkURL::url);
  return found == state.networks.end() ? nullptr : &*found;
}

PhoneSide phoneSide(const NetworkInterface* adapter, const std::string& address) {
  if (adapter == nullptr) return {};
  // Dereferenced without a test for end(), so a non-null adapter must carry `address`, as one
  // returned by adapterWith for that address does.
  auto own = std::ranges::find(adapter->addresses, address, &InterfaceAddress::address);
  return {.adapter = adapter->name, .address = address, .prefixLength = own->prefixLength};
}

// A VPN that takes the default route may take the way to the phone as well, or drop it.
PhoneCheck tunnelCheck(std::span<const NetworkInterface> interfaces, const NetworkInterface* selected) {
  auto route = std::ranges::find_if(interfaces, &NetworkInterface::defaultRoute);
  // A tunnel that carries the phone's own address is not reported here, as adapterCheck has
  // already warned about that adapter. With no selected adapter, a virtual default route always
  // warns.
  if (route != interfaces.end() && route->kind == AdapterKind::kVirtual && &*route != selected)
    return warning("phoneCheck.vpn", {{"adapter", route->name}}, "phoneCheck.fixVpn");
  return ok("phoneCheck.noVpn", {});
}

std::string portRangeText(const PreviewPorts& ports) {
  // Both ends are always written: 8080 to 8090 gives "8080-8090", a single port "8080-8080".
  return std::to_string(ports.first) + "-" + std::to_string(ports.last);
}

PhoneCheck firewallCheck(const FirewallFinding& firewall, const PreviewPorts& ports) {
  std::vector<std::pair<std::string, std::string>> values = {{"firewall", firewall.name},
                                                             {"ports", portRangeText(ports)}};
  // Chosen ahead of the switch because a blocking and an unreadable firewall share the advice; an
  // allowing one drops it.
  std::string fix = firewall.commandOpens ? "phoneCheck.fixFirewallOpen" : "phoneCheck.fixFirewallInspect";
  switch (firewall.verdict) {
    case FirewallVerdict::kAllows:
      return ok("phoneCheck.firewallAllows", std::move(values));
    case FirewallVerdict::kBlocks:
      return warning("phoneCheck.firewallBlocks", std::move(values), std::move(fix), firewall.command);
    case FirewallVerdict::kUnreadable:
      // Leaves the switch for the unknown result below, which still carries the advice and command
      // so the user can look for themselves.
      break;
  }
  return {.key = "phoneCheck.firewallUnreadable",
          .values = std::move(values),
          .status = CheckStatus::kUnknown,
          .fix = std::move(fix),
          .command = firewall.command};
}

// Every request from another machine leaves a row; none at all, after the user scanned the code,
// means nothing arrived, which is what a network that keeps its clients apart does.
PhoneCheck devicesCheck(const ServerState& state) {
  if (state.devices.empty()) return warning("phoneCheck.noDevices", {}, "phoneCheck.fixIsolation");
  return ok("phoneCheck.devicesSeen", {{"count", std::to_string(state.devices.size())}});
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const PhoneCheck& check) {
  // Indexed by the enum's number, so the order must follow CheckStatus: kWarning is 1 and gives
  // "warning". A new status needs its name here too.
  static constexpr const char* kStatusNames[] = {"ok", "warning", "unknown"};
  json = nlohmann::ordered_json::object();
  json["key"] = check.key;
  // Set to an object first, so that a check without values writes {} and not null.
  json["values"] = nlohmann::ordered_json::object();
  for (const auto& [name, text] : check.values) json["values"][name] = text;
  json["status"] = kStatusNames[static_cast<int>(check.status)];
  json["fix"] = check.fix;
  json["command"] = check.command;
}

std::vector<PhoneCheck> checkPhoneConnection(const ServerState& state, std::string_view url,
                                             std::span<const NetworkInterface> interfaces, const PreviewPorts& ports) {
  auto parsed = boost::urls::parse_uri(url);
  const std::string address = parsed ? std::string(parsed->host_address()) : std::string();
  // A URL that does not parse gives an empty address and port 0. One without a port also gives 0,
  // not the scheme's default.
  const int port = parsed ? parsed->port_number() : 0;
  std::vector<PhoneCheck> checks;
  const NetworkInterface* adapter = adapterWith(interfaces, address);
  if (adapter == nullptr) {
    checks.push_back(warning("phoneCheck.addressGone", {{"address", address}}, "phoneCheck.fixRefresh"));
    // Without an adapter there is nothing to probe, so the answer is listed as unknown instead of
    // being dropped.
    checks.push_back({.key = "phoneCheck.answerSkipped",
                      .values = {{"address", address}},
                      .status = CheckStatus::kUnknown,
                      .fix = {},
                      .command = {}});
  } else {
    checks.push_back(ok("phoneCheck.addressOk", {{"address", address}, {"adapter", adapter->name}}));
    checks.push_back(adapterCheck(*adapter));
    checks.push_back(answerCheck(address, port, http::ProbeScheme::kHttp));
    // The phone is shown the https twin while there is one, so that is the way it comes.
    if (const NetworkURL* network = networkFor(state, url); network != nullptr && !network->httpsUrl.empty()) {
      auto https = boost::urls::parse_uri(network->httpsUrl);
      if (https) checks.push_back(answerCheck(address, https->port_number(), http::ProbeScheme::kHttps));
    }
  }
  // From here on the checks run even when the address is gone, with a null adapter and a default
  // PhoneSide.
  checks.push_back(tunnelCheck(interfaces, adapter));
  const std::vector<FirewallFinding> firewalls = findFirewalls(ports, phoneSide(adapter, address));
  // An empty list still leaves a row, so the firewall question is always answered.
  if (firewalls.empty()) checks.push_back(ok("phoneCheck.firewallNone", {}));
  for (const FirewallFinding& firewall : firewalls) checks.push_back(firewallCheck(firewall, ports));
  checks.push_back(devicesCheck(state));
  return checks;
}

}  // namespace tamso
