#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>

#include "platform/firewall.hpp"
#include "platform/ipv4_network.hpp"
#include "platform/nftables_ruleset.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamso {
namespace {

// Firewall tools answer from memory or over D-Bus; a tool stuck longer has a problem of its own.
constexpr std::chrono::milliseconds kToolLimit{3000};

struct PortSpan {
  int first = 0;
  int last = 0;
};

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "8080" or a range whose ends are joined by `joiner` ("8080:8180", "8080-8180").
std::optional<PortSpan> portSpan(std::string_view text, char joiner) {
  size_t split = text.find(joiner);
  auto first = number(text.substr(0, split));
  auto last = split == std::string_view::npos ? first : number(text.substr(split + 1));
  if (!first || !last) return std::nullopt;
  return PortSpan{*first, *last};
}

bool coversAll(const std::vector<PortSpan>& spans, const std::vector<int>& ports) {
  return !ports.empty() && std::ranges::all_of(ports, [&](int port) {
    return std::ranges::any_of(spans, [port](PortSpan span) { return span.first <= port && port <= span.last; });
  });
}

std::string rangeText(const PreviewPorts& ports, char joiner) {
  return std::to_string(ports.first) + joiner + std::to_string(ports.last);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

FirewallFinding finding(std::string name, bool allows, std::string command) {
  if (allows) return {.name = std::move(name), .verdict = FirewallVerdict::kAllows, .command = {}};
  return {.name = std::move(name), .verdict = FirewallVerdict::kBlocks, .command = std::move(command)};
}

// The ports of a ufw rule's port list that apply to TCP: "8080", "8080/tcp", "8080:8180/tcp",
// "80,443/tcp". Rules for UDP or by application name give none.
std::vector<PortSpan> ufwRulePorts(std::string_view to) {
  size_t slash = to.find('/');
  if (slash != std::string_view::npos && to.substr(slash + 1) != "tcp") return {};
  std::vector<PortSpan> spans;
  std::string_view list = to.substr(0, slash);
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (auto span = portSpan(list.substr(0, comma), ':')) spans.push_back(*span);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return spans;
}

// One incoming IPv4 rule of `ufw status verbose`, read from its words: "To [on <adapter>]
// ACTION IN From", a "(log)" or "(log-all)" mark and a "# comment" at the end. The To column may
// hold spaces, so the columns are told apart by the action. Rules marked "(v6)" are for IPv6,
// which the phone's IPv4 address does not use.
struct UfwRule {
  std::vector<std::string> to;
  std::string action;
  std::vector<std::string> from;
};

std::optional<UfwRule> ufwIncomingRule(const std::string& line) {
  std::istringstream stream(line.substr(0, line.find('#')));
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    if (word != "(log)" && word != "(log-all)") words.push_back(word);
  }
  if (std::ranges::find(words, "(v6)") != words.end()) return std::nullopt;
  auto action = std::ranges::find_if(words, [](const std::string& word) {
    return word == "ALLOW" || word == "DENY" || word == "REJECT" || word == "LIMIT";
  });
  if (action == words.end() || action + 1 == words.end() || action[1] != "IN") return std::nullopt;
  return UfwRule{{words.begin(), action}, *action, {action + 2, words.end()}};
}

// How far a rule applies to the connections from the phones to one port.
enum class Reach { kEveryPhone, kSomePhones, kNoPhone };

// How far a span of addresses ("Anywhere", "10.1.0.0/16", "10.1.2.3") holds `side`. An IPv6
// span holds no IPv4 address; one that cannot be read, or a side that is not known, may.
Reach addressReach(std::string_view text, const std::optional<Ipv4Network>& side) {
  if (text == "Anywhere") return Reach::kEveryPhone;
  if (text.find(':') != std::string_view::npos) return Reach::kNoPhone;
  auto span = parseIpv4Network(text);
  if (!span || !side) return Reach::kSomePhones;
  if (span->contains(*side)) return Reach::kEveryPhone;
  return span->overlaps(*side) ? Reach::kSomePhones : Reach::kNoPhone;
}

Reach narrower(Reach a, Reach b) { return std::max(a, b); }

// How far `rule` applies to a connection to `port` from the phones on `phones`: its source
// against their network, its destination against this PC's address there, its adapter and port.
Reach ufwRuleReach(const UfwRule& rule, int port, const PhoneSide& phones) {
  if (rule.from.size() != 1) return Reach::kSomePhones;
  Reach reach = addressReach(rule.from[0], phones.network());
  std::vector<std::string> to = rule.to;
  if (to.size() >= 3 && to[to.size() - 2] == "on") {
    if (to.back() != phones.adapter) return Reach::kNoPhone;
    to.resize(to.size() - 2);
  }
  if (to.size() == 2) {
    reach = narrower(reach, addressReach(to[0], phones.ownAddress()));
    to.erase(to.begin());
  }
  if (to.size() != 1) return narrower(reach, Reach::kSomePhones);
  if (to[0] == "Anywhere" || coversAll(ufwRulePorts(to[0]), {port})) return reach;
  return addressReach(to[0], phones.ownAddress()) == Reach::kNoPhone ? Reach::kNoPhone
                                                                     : narrower(reach, Reach::kSomePhones);
}

// What ufw does with the phones' connections to `port`: the first rule for every phone decides,
// else the default policy; a deny for some of them before it leaves it open (none).
std::optional<bool> ufwLetsIn(const std::vector<UfwRule>& rules, bool allowsByDefault, int port,
                              const PhoneSide& phones) {
  for (const UfwRule& rule : rules) {
    const bool allows = rule.action == "ALLOW" || rule.action == "LIMIT";
    switch (ufwRuleReach(rule, port, phones)) {
      case Reach::kEveryPhone:
        return allows;
      case Reach::kSomePhones:
        if (!allows) return std::nullopt;
        break;
      case Reach::kNoPhone:
        break;
    }
  }
  return allowsByDefault;
}

// `ufw status verbose` lists the default policy and then its rules, the first that matches a
// connection deciding. Only root may ask; anyone else is told so on standard error.
std::optional<FirewallFinding> checkUfw(const PreviewPorts& ports, const PhoneSide& phones) {
  auto status = runTool({"ufw", "status", "verbose"}, kToolLimit);
  if (!status && status.error().key == "error.toolMissing") return std::nullopt;
  const std::string command = "sudo ufw allow " + rangeText(ports, ':') + "/tcp";
  const FirewallFinding unreadable{.name = "ufw", .verdict = FirewallVerdict::kUnreadable, .command = command};
  if (!status || status->exitCode != 0) return unreadable;
  if (status->text.find("Status: active") == std::string::npos) return std::nullopt;
  std::vector<UfwRule> rules;
  for (const std::string& line : lines(status->text)) {
    if (auto rule = ufwIncomingRule(line)) rules.push_back(std::move(*rule));
  }
  const bool allowsByDefault = status->text.find("allow (incoming)") != std::string::npos;
  bool known = true;
  for (int port : ports.listening) {
    auto letsIn = ufwLetsIn(rules, allowsByDefault, port, phones);
    if (letsIn == false) return finding("ufw", false, command);
    known = known && letsIn.has_value();
  }
  if (!known) return unreadable;
  return finding("ufw", !ports.listening.empty(), command);
}

std::optional<std::string> firewalldAnswer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "firewall-cmd");
  auto answer = runTool(arguments, kToolLimit);
  if (!answer || answer->exitCode != 0) return std::nullopt;
  return std::string(trimmed(answer->text, " \t\r\n"));
}

// firewalld filters by zone: the adapter's own, else the default one. The trusted zone accepts
// everything; the others only the ports they list ("8080/tcp 9000-9100/tcp").
std::optional<FirewallFinding> checkFirewalld(const PreviewPorts& ports, std::string_view adapter) {
  auto state = runTool({"firewall-cmd", "--state"}, kToolLimit);
  if (!state || state->exitCode != 0) return std::nullopt;
  auto zone = firewalldAnswer({"--get-zone-of-interface=" + std::string(adapter)});
  if (!zone) zone = firewalldAnswer({"--get-default-zone"});
  // The zone's name goes into a command the user runs with sudo: only a plain name may.
  if (zone && !plainName(*zone)) zone.reset();
  auto listed = zone ? firewalldAnswer({"--zone=" + *zone, "--list-ports"}) : std::nullopt;
  const std::string command = "sudo firewall-cmd --permanent" + (zone ? " --zone=" + *zone : std::string()) +
                              " --add-port=" + rangeText(ports, '-') + "/tcp && sudo firewall-cmd --reload";
  if (!listed) return FirewallFinding{.name = "firewalld", .verdict = FirewallVerdict::kUnreadable, .command = command};
  std::vector<PortSpan> allowed;
  std::istringstream entries(*listed);
  for (std::string entry; entries >> entry;) {
    if (!entry.ends_with("/tcp")) continue;
    if (auto span = portSpan(std::string_view(entry).substr(0, entry.size() - 4), '-')) allowed.push_back(*span);
  }
  return finding("firewalld", *zone == "trusted" || coversAll(allowed, ports.listening), command);
}

// `nft -j list ruleset` needs CAP_NET_ADMIN; without it nft says "Operation not permitted".
std::optional<FirewallFinding> checkNftables(const PreviewPorts& ports, const PhoneSide& phones) {
  auto listing = runTool({"nft", "-j", "list", "ruleset"}, kToolLimit);
  if (!listing && listing.error().key == "error.toolMissing") return std::nullopt;
  if (!listing || listing->exitCode != 0) return nftablesUnreadable();
  return judgeNftRuleset(listing->text, ports, phones);
}

}  // namespace

std::vector<FirewallFinding> findFirewalls(const PreviewPorts& ports, const PhoneSide& phones) {
  std::vector<FirewallFinding> found;
  if (auto ufw = checkUfw(ports, phones)) found.push_back(std::move(*ufw));
  if (auto firewalld = checkFirewalld(ports, phones.adapter)) found.push_back(std::move(*firewalld));
  // ufw and firewalld keep their rules in nftables themselves; read raw, those rules would
  // speak of chains the user never made.
  if (found.empty()) {
    if (auto nftables = checkNftables(ports, phones)) found.push_back(std::move(*nftables));
  }
  return found;
}

}  // namespace tamso
