#include "platform/nftables_ruleset.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipv4_network.hpp"
#include "platform/text.hpp"

namespace tamso {
namespace {

using Json = nlohmann::json;

// The packets of a connection a phone opens to one port of the preview: its first (in the
// connection-tracking state "new"), or any later one ("established"). Its source address is any
// on the phones' network, its destination this PC's address there; each unknown when not given.
struct Connection {
  int port = 0;
  std::string_view state;
  std::string_view adapter;
  std::optional<Ipv4Network> phones;
  std::optional<Ipv4Network> address;
};

// How far a rule's matches hold for the connection. kMaybe: for some phones only (a part of
// their network, a rate limit), or for what this reader does not model (TCP flags, marks);
// kUnreadable: what it matches lies outside the rule (a named set) or cannot be read. In the
// order in which they win when matches combine.
enum class Truth { kYes, kMaybe, kUnreadable, kNo };

Truth both(Truth a, Truth b) { return std::max(a, b); }

// What the rules of a chain do with the connection so far.
enum class Outcome { kPasses, kAccepts, kDrops, kUnknown };

const Json& member(const Json& object, const char* key) {
  static const Json kAbsent;
  if (!object.is_object()) return kAbsent;
  auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

std::string textOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Header fields of other protocols, which an IPv4 TCP packet does not carry: a match on them
// fails whatever it compares.
bool otherProtocolsHeader(const Json& left) {
  static constexpr std::array<std::string_view, 7> kOthers = {"ip6",     "icmp", "icmpv6", "udp",
                                                              "udplite", "sctp", "dccp"};
  return std::ranges::find(kOthers, textOf(member(member(left, "payload"), "protocol"))) != kOthers.end();
}

// The connection's value for what a match compares, when it is the same for every phone.
std::optional<Json> knownValue(const Json& left, const Connection& connection) {
  const Json& payload = member(left, "payload");
  const std::string protocol = textOf(member(payload, "protocol"));
  const std::string field = textOf(member(payload, "field"));
  if ((protocol == "tcp" || protocol == "th") && field == "dport") return connection.port;
  if (protocol == "ip" && field == "protocol") return "tcp";
  if (textOf(member(member(left, "ct"), "key")) == "state") return std::string(connection.state);
  const std::string key = textOf(member(member(left, "meta"), "key"));
  if (key == "l4proto") return "tcp";
  if (key == "nfproto") return "ipv4";
  if (key == "protocol") return "ip";
  if ((key == "iifname" || key == "iif") && !connection.adapter.empty()) return std::string(connection.adapter);
  return std::nullopt;
}

// Whether one element of a match's right side (a value, a range of ports, an adapter name
// ending in a wildcard) takes `value`; none for an element this reader does not know.
std::optional<bool> elementTakes(const Json& element, const Json& value) {
  const std::string name = textOf(element);
  if (name.starts_with('@')) return std::nullopt;  // a named set
  if (name.ends_with('*')) return textOf(value).starts_with(std::string_view(name).substr(0, name.size() - 1));
  if (element.is_string() || element.is_number_integer()) return element == value;
  const Json& range = member(element, "range");
  if (range.is_array() && range.size() == 2 && value.is_number_integer()) return range[0] <= value && value <= range[1];
  return std::nullopt;
}

// Whether the right side of a match (an element, a list of flags or an anonymous set of
// elements) takes `value`.
std::optional<bool> rightTakes(const Json& right, const Json& value) {
  const Json& set = member(right, "set");
  const Json* elements = right.is_array() ? &right : set.is_array() ? &set : nullptr;
  if (elements == nullptr) return elementTakes(right, value);
  bool taken = false;
  for (const Json& element : *elements) {
    auto takes = elementTakes(element, value);
    if (!takes) return std::nullopt;
    taken = taken || *takes;
  }
  return taken;
}

// Addresses as a match's right side names them: "10.1.2.3", {"prefix": {"addr", "len"}} or
// {"range": [first, last]}.
std::optional<Ipv4Network> networkOf(const Json& element) {
  if (element.is_string()) return parseIpv4Network(textOf(element));
  const Json& range = member(element, "range");
  if (range.is_array() && range.size() == 2) {
    auto first = parseIpv4Network(textOf(range[0]));
    auto last = parseIpv4Network(textOf(range[1]));
    if (!first || !last || first->first > last->last) return std::nullopt;
    return Ipv4Network{.first = first->first, .last = last->last};
  }
  const Json& prefix = member(element, "prefix");
  const Json& length = member(prefix, "len");
  if (!length.is_number_integer()) return std::nullopt;
  return parseIpv4Network(textOf(member(prefix, "addr")) + "/" + std::to_string(length.get<int>()));
}

// How far a match on the source or destination address holds for every phone on `side` (all of
// its network, or this PC's one address there).
Truth addressTruth(const Json& right, const Ipv4Network& side, bool negated) {
  const Json& set = member(right, "set");
  std::vector<Json> elements = set.is_array() ? set.get<std::vector<Json>>() : std::vector<Json>{right};
  bool all = false;
  bool some = false;
  for (const Json& element : elements) {
    auto network = networkOf(element);
    if (!network) return Truth::kMaybe;
    all = all || network->contains(side);
    some = some || network->overlaps(side);
  }
  if (all) return negated ? Truth::kNo : Truth::kYes;
  if (!some) return negated ? Truth::kYes : Truth::kNo;
  return Truth::kMaybe;
}

Truth matchTruth(const Json& match, const Connection& connection) {
  const Json& left = member(match, "left");
  if (otherProtocolsHeader(left)) return Truth::kNo;
  if (textOf(member(match, "right")).starts_with('@')) return Truth::kUnreadable;
  const std::string op = textOf(member(match, "op"));
  const bool comparison = op == "==" || op == "in" || op == "!=";
  if (textOf(member(member(left, "payload"), "protocol")) == "ip" && comparison) {
    const std::string field = textOf(member(member(left, "payload"), "field"));
    const std::optional<Ipv4Network>* side = field == "saddr"   ? &connection.phones
                                             : field == "daddr" ? &connection.address
                                                                : nullptr;
    if (side != nullptr && side->has_value()) return addressTruth(member(match, "right"), **side, op == "!=");
  }
  auto value = knownValue(left, connection);
  if (!value) return Truth::kMaybe;
  if (!comparison) return Truth::kMaybe;
  auto takes = rightTakes(member(match, "right"), *value);
  if (!takes) return Truth::kUnreadable;
  return *takes != (op == "!=") ? Truth::kYes : Truth::kNo;
}

// An accept that may not hold for every phone does not let every phone in, and is passed over;
// a drop like that may stop the phone on show, so whether it gets in is not known.
Outcome decided(Truth truth, Outcome verdict) {
  if (truth == Truth::kYes) return verdict;
  if (truth == Truth::kNo) return Outcome::kPasses;
  if (truth == Truth::kUnreadable || verdict == Outcome::kDrops) return Outcome::kUnknown;
  return Outcome::kPasses;
}

bool has(const Json& expression, std::initializer_list<const char*> keys) {
  return std::ranges::any_of(keys, [&](const char* key) { return expression.is_object() && expression.contains(key); });
}

// Verdicts that hand the packet to rules elsewhere: other chains, a verdict map, a program.
bool handsOver(const Json& expression) { return has(expression, {"jump", "goto", "vmap", "return", "queue"}); }

// What one rule does with the connection. A rule whose matches hold for some phones only decides
// nothing for every phone and is passed over.
Outcome ruleOutcome(const Json& expressions, const Connection& connection) {
  Truth truth = Truth::kYes;
  for (const Json& expression : expressions) {
    if (has(expression, {"match"})) {
      truth = both(truth, matchTruth(expression["match"], connection));
    } else if (has(expression, {"accept"})) {
      return decided(truth, Outcome::kAccepts);
    } else if (has(expression, {"drop", "reject"})) {
      return decided(truth, Outcome::kDrops);
    } else if (handsOver(expression)) {
      return truth == Truth::kNo ? Outcome::kPasses : Outcome::kUnknown;
    } else if (!has(expression, {"counter", "log"})) {
      // Limits, quotas, meters: they let some packets through and not others.
      truth = both(truth, Truth::kMaybe);
    }
  }
  return Outcome::kPasses;
}

bool mayDrop(const Json& expressions) {
  return std::ranges::any_of(expressions, [](const Json& expression) {
    return has(expression, {"drop", "reject"}) || handsOver(expression);
  });
}

struct InputChain {
  std::string family, table, name;
  bool policyDrops = false;
  std::vector<Json> rules;  // each rule's expressions

  [[nodiscard]] bool filters() const { return policyDrops || std::ranges::any_of(rules, mayDrop); }

  // Every chain on the input hook sees the connection: an accept ends only this chain's say.
  [[nodiscard]] Outcome outcome(const Connection& connection) const {
    for (const Json& rule : rules) {
      if (Outcome outcome = ruleOutcome(rule, connection); outcome != Outcome::kPasses) return outcome;
    }
    return policyDrops ? Outcome::kDrops : Outcome::kAccepts;
  }
};

// The chains on the input hook that see IPv4 packets, with their rules in order (the listing
// gives every chain of a table before its rules). Tables of the ip6 family see no IPv4.
std::vector<InputChain> ipv4InputChains(const Json& entries) {
  std::vector<InputChain> chains;
  for (const Json& entry : entries) {
    const Json& chain = member(entry, "chain");
    const std::string family = textOf(member(chain, "family"));
    if (textOf(member(chain, "hook")) == "input" && (family == "ip" || family == "inet")) {
      chains.push_back({family,
                        textOf(member(chain, "table")),
                        textOf(member(chain, "name")),
                        textOf(member(chain, "policy")) == "drop",
                        {}});
    }
    const Json& rule = member(entry, "rule");
    auto owner = std::ranges::find_if(chains, [&](const InputChain& candidate) {
      return candidate.family == textOf(member(rule, "family")) && candidate.table == textOf(member(rule, "table")) &&
             candidate.name == textOf(member(rule, "chain"));
    });
    if (rule.is_object() && owner != chains.end()) owner->rules.push_back(member(rule, "expr"));
  }
  return chains;
}

FirewallFinding blockedBy(const InputChain& chain, const PreviewPorts& ports) {
  // The names go into a command the user runs with sudo: only plain ones may.
  if (!plainName(chain.family) || !plainName(chain.table) || !plainName(chain.name)) {
    FirewallFinding shown = nftablesUnreadable();
    shown.verdict = FirewallVerdict::kBlocks;
    return shown;
  }
  return {.name = "nftables",
          .verdict = FirewallVerdict::kBlocks,
          .command = "sudo nft insert rule " + chain.family + " " + chain.table + " " + chain.name + " tcp dport " +
                     std::to_string(ports.first) + "-" + std::to_string(ports.last) + " accept",
          .commandOpens = true};
}

}  // namespace

FirewallFinding nftablesUnreadable() {
  return {.name = "nftables",
          .verdict = FirewallVerdict::kUnreadable,
          .command = "sudo nft list ruleset",
          .commandOpens = false};
}

std::optional<FirewallFinding> judgeNftRuleset(std::string_view listing, const PreviewPorts& ports,
                                               const PhoneSide& phones) {
  const Json ruleset = Json::parse(listing, nullptr, false);
  const Json& entries = member(ruleset, "nftables");
  if (!entries.is_array()) return nftablesUnreadable();
  const std::vector<InputChain> chains = ipv4InputChains(entries);
  const auto network = phones.network();
  const auto address = phones.ownAddress();
  bool unknown = false;
  // A drop is final whatever other chains say; what could not be read leaves the answer open.
  // A connection needs its first packet and the later ones let in alike.
  for (const InputChain& chain : chains) {
    for (int port : ports.listening) {
      for (std::string_view state : {"new", "established"}) {
        Outcome outcome = chain.outcome(
            {.port = port, .state = state, .adapter = phones.adapter, .phones = network, .address = address});
        if (outcome == Outcome::kDrops) return blockedBy(chain, ports);
        unknown = unknown || outcome == Outcome::kUnknown;
      }
    }
  }
  if (unknown) return nftablesUnreadable();
  if (std::ranges::none_of(chains, &InputChain::filters)) return std::nullopt;
  return FirewallFinding{.name = "nftables", .verdict = FirewallVerdict::kAllows, .command = {}, .commandOpens = true};
}

}  // namespace tamso
