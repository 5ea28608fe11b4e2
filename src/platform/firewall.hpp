#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipv4_network.hpp"

namespace tamso {

// The TCP ports of the preview: those it listens on now, and the range it takes them from.
struct PreviewPorts {
  std::vector<int> listening;
  int first = 0;
  int last = 0;
};

enum class FirewallVerdict { kAllows, kBlocks, kUnreadable };

// An active host firewall and what it does with the preview's listening ports.
struct FirewallFinding {
  std::string name;  // "ufw", "firewalld", "nftables"
  FirewallVerdict verdict = FirewallVerdict::kUnreadable;
  // What to run in a terminal: empty when the firewall allows. It opens the whole range when
  // `commandOpens`; otherwise (rules that could not be read, or a blocking chain whose names
  // cannot go into a command, of a firewall whose tables are the user's own) it shows the rules.
  std::string command;
  bool commandOpens = true;

  friend bool operator==(const FirewallFinding&, const FirewallFinding&) = default;
};

// Where a phone comes in: the network adapter (whose zone some firewalls use) and this PC's
// IPv4 address on it with the network's prefix length, so that a rule for the whole local network
// counts for every phone on it. Empty and 0 when not known.
struct PhoneSide {
  std::string adapter;
  std::string address;
  int prefixLength = 0;

  // The phones' network, and this PC's one address on it; none when not known.
  [[nodiscard]] std::optional<Ipv4Network> network() const {
    return parseIpv4Network(address + "/" + std::to_string(prefixLength));
  }
  [[nodiscard]] std::optional<Ipv4Network> ownAddress() const { return parseIpv4Network(address); }
};

// The host firewalls that are on, as their own tools tell without extra rights; empty when none
// is.
[[nodiscard]] std::vector<FirewallFinding> findFirewalls(const PreviewPorts& ports, const PhoneSide& phones);

}  // namespace tamso
