/*
 * Checks how the printed answers of ufw, firewalld and nftables become findings about a range of
 * preview ports and the adapter that phones use. findFirewalls is run against shell-script fakes
 * and against the real nft in a network namespace, while judgeNftRuleset gets hand-built JSON
 * directly; runTool is tested apart for lookup, language and time limit. Tests that start tools
 * first fill a temporary folder with scripts, then point PATH and TAMSO_SYSTEM_TOOLS at it through
 * a ToolFolders object, which has to live as long as the calls that look for tools.
 */
#include "platform/firewall.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/nftables_ruleset.hpp"
#include "platform/process.hpp"
#include "support/network_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tamso {

// Found by the test framework next to the type.
void PrintTo(const FirewallFinding& finding, std::ostream* out) {
  *out << finding.name << " verdict " << static_cast<int>(finding.verdict) << " \"" << finding.command << "\""
       << (finding.commandOpens ? "" : " (shows the rules)");
}

namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A stand-in for a firewall tool: a shell script that answers each argument list it knows with
// its text and status, and anything else with status 1. Only shell built-ins, as PATH holds
// nothing but the fakes.
struct FakeAnswer {
  // The whole argument list joined by single spaces, as the shell's "$*" gives it: "-j list
  // ruleset" stands for three arguments.
  std::string arguments;
  // Goes into the script between single quotes, so it must not hold one itself. Dollar signs,
  // semicolons and line breaks are printed as they stand.
  std::string output;
  int status = 0;
};

// Adds the right to execute, for the owner and for others, on top of the permissions the written
// file already has. Without it the script could not be started as a program.
void writeScript(const TempDir& bin, const std::string& name, const std::string& script) {
  fs::path tool = bin.write(name, script);
  fs::permissions(tool, fs::perms::owner_exec | fs::perms::others_exec, fs::perm_options::add);
}

// Turns the answers into one shell case statement. {"--state", "not running", 252} becomes the
// branch '--state') printf '%s\n' 'not running'; exit 252;; and a call that fits no branch drops
// through to the last line, exit 1. The patterns are quoted, so they match literally, and the
// first of two equal ones would win.
void writeFakeTool(const TempDir& bin, const std::string& name, const std::vector<FakeAnswer>& answers) {
  std::string script = "#!/bin/sh\ncase \"$*\" in\n";
  // The output is an argument of printf and not its format, so a percent sign in it is not read as
  // a directive.
  for (const FakeAnswer& answer : answers)
    script += "'" + answer.arguments + "') printf '%s\\n' '" + answer.output + "'; exit " +
              std::to_string(answer.status) + ";;\n";
  script += "esac\nexit 1\n";
  writeScript(bin, name, script);
}

// Tools are looked for on PATH and then in the system's tool folders, which hold real firewall
// tools on many machines: both point at the test's own folder.
struct ToolFolders {
  // Takes the two folders apart so that a test can give them different contents and see which one
  // is searched first; tests that only need isolation pass the same folder twice.
  explicit ToolFolders(const fs::path& pathFolders, const fs::path& systemFolders)
      : path("PATH", pathFolders.c_str()), system("TAMSO_SYSTEM_TOOLS", systemFolders.c_str()) {}
  // Both variables are held as members, so they stay set for as long as the ToolFolders object
  // lives.
  ScopedEnv path;
  ScopedEnv system;
};

// A rule that opens 8081 alone is enough for an "allows" verdict, since that is the port being
// listened on; the commands suggested to the user open the whole range from 8080 to 8180.
const PreviewPorts kPorts{.listening = {8081}, .first = 8080, .last = 8180};
// Phones come in over wlan0, where this PC is 192.168.1.20 on a /24.
const PhoneSide kPhones{.adapter = "wlan0", .address = "192.168.1.20", .prefixLength = 24};

// ufw writes a port range with a colon, whereas the firewalld and nft commands below use a hyphen.
const std::string kUfwOpen = "sudo ufw allow 8080:8180/tcp";
// The head of a "status verbose" answer, down to the ruler under the column titles. It ends with a
// line break so that a case can append its rule rows directly. The default denies incoming
// connections, so a case needs a fitting ALLOW IN or LIMIT IN row to get any verdict other than
// blocked.
const std::string kUfwDenying =
    "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n\n"
    "To                         Action      From\n--                         ------      ----\n";

// Left open on purpose: the array and the outer object are not closed, so a case appends either
// "]}" or a comma, more rules and then "]}". The one rule here accepts only established and
// related packets, so a phone's new connection passes it by and meets the drop policy.
const std::string kNftDropPolicy =
    R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "name": "filter", "handle": 1}},)"
    R"( {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},)"
    R"( {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 4, "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}})";

// One machine's set of firewall tools and what should be found there. A tool that is installed but
// fails is described by an answer with a non-zero status, which is different from an empty list.
struct FirewallCase {
  const char* name;
  std::vector<FakeAnswer> ufw;        // empty: not installed
  std::vector<FakeAnswer> firewalld;  // likewise
  std::vector<FakeAnswer> nft;        // likewise
  // Compared as a whole, so an extra, missing or reordered finding fails the case. It is empty
  // when no tool has anything to report, as with an inactive ufw.
  std::vector<FirewallFinding> expected;
};

// An allowing finding carries no command. A blocking or unreadable one carries the command that
// opens the range, or, with commandOpens false, one that merely lists the rules. Names holding
// characters that a shell would act on stay out of commands: the odd zone name leads to a command
// without --zone, and the odd chain name to "sudo nft list ruleset".
TEST(FirewallTest, ToolAnswersBecomeFindings) {
  // A permanent firewalld change takes effect only on reload, hence the two commands. The zone in
  // the text has to agree with the default zone that the fake answers below.
  const std::string firewalldOpen =
      "sudo firewall-cmd --permanent --zone=home --add-port=8080-8180/tcp && sudo firewall-cmd --reload";
  // The query for the adapter's zone fails with status 2, so the zone has to come from the default
  // one, "home". The listing query must then name that zone, or the fake answers it with status 1.
  const std::vector<FakeAnswer> firewalldHome = {
      {"--state", "running"}, {"--get-zone-of-interface=wlan0", "no zone", 2}, {"--get-default-zone", "home"}};
  // Completes the three shared answers with the one for the zone's ports. A non-zero status turns
  // the text into a refusal: "Authorization failed." with 11 must be reported as unreadable, not
  // as a zone without the port.
  auto firewalldListing = [&](std::string ports, int status = 0) {
    std::vector<FakeAnswer> answers = firewalldHome;
    answers.push_back({"--zone=home --list-ports", std::move(ports), status});
    return answers;
  };
  const std::vector<FirewallCase> cases = {
      {"nothing installed", {}, {}, {}, {}},
      {"ufw inactive", {{"status verbose", "Status: inactive"}}, {}, {}, {}},
      {"ufw needs root",
       {{"status verbose", "ERROR: You need to be root to run this script", 1}},
       {},
       {},
       {{"ufw", FirewallVerdict::kUnreadable, kUfwOpen, true}}},
      {"ufw denies by default",
       {{"status verbose", kUfwDenying + "22/tcp                     ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the range",
       {{"status verbose", kUfwDenying + "8080:8180/tcp              ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw allows the port for UDP only",
       {{"status verbose", kUfwDenying + "8081/udp                   ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the port outgoing only",
       {{"status verbose", kUfwDenying + "8081/tcp                   ALLOW OUT   Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw denies the port in a logged rule before a rule allows the range",
       {{"status verbose", kUfwDenying + "8081/tcp                   DENY IN     Anywhere                   (log)\n"
                                         "8080:8180/tcp              ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the range from another network only",
       {{"status verbose", kUfwDenying + "8080:8180/tcp              ALLOW IN    10.0.0.0/8"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the range from a part of the phones' network only",
       {{"status verbose", kUfwDenying + "8080:8180/tcp              ALLOW IN    192.168.1.0/25"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw denies one phone before it allows the port",
       {{"status verbose", kUfwDenying + "8081/tcp                   DENY IN     192.168.1.7\n"
                                         "8081/tcp                   ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kUnreadable, kUfwOpen, true}}},
      {"ufw denies another network before it allows the port",
       {{"status verbose", kUfwDenying + "8081/tcp                   DENY IN     10.0.0.0/8\n"
                                         "8081/tcp                   ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw allows the port to this PC's address from the phones' network",
       {{"status verbose", kUfwDenying + "192.168.1.20 8081/tcp      ALLOW IN    192.168.1.0/24"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw allows the port from the phones' whole network",
       {{"status verbose", kUfwDenying + "8081/tcp                   ALLOW IN    192.168.0.0/16"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw allows everything on the phone's adapter",
       {{"status verbose", kUfwDenying + "Anywhere on eth0           ALLOW IN    Anywhere\n"
                                         "Anywhere on wlan0          ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw rate-limits the port in a logged rule with a comment",
       {{"status verbose",
         kUfwDenying + "8081/tcp                   LIMIT IN    Anywhere                   (log-all) # dev server"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"ufw allows the port for IPv6 only",
       {{"status verbose", kUfwDenying + "8081/tcp (v6)              ALLOW IN    Anywhere (v6)"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the port on another adapter only",
       {{"status verbose", kUfwDenying + "8081/tcp on eth0           ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw rejects the port although it allows incoming by default",
       {{"status verbose",
         "Status: active\nDefault: allow (incoming), allow (outgoing)\n\n"
         "To                         Action      From\n"
         "8081                       REJECT IN   Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows incoming by default",
       {{"status verbose", "Status: active\nDefault: allow (incoming), allow (outgoing)"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
      {"firewalld not running", {}, {{"--state", "not running", 252}}, {}, {}},
      {"firewalld zone without the port",
       {},
       firewalldListing("22/tcp 9000-9100/tcp"),
       {},
       {{"firewalld", FirewallVerdict::kBlocks, firewalldOpen, true}}},
      {"firewalld zone with the range",
       {},
       firewalldListing("8080-8180/tcp"),
       {},
       {{"firewalld", FirewallVerdict::kAllows, "", true}}},
      {"firewalld names a zone that is no plain name",
       {},
       {{"--state", "running"}, {"--get-zone-of-interface=wlan0", "pub;touch /tmp/owned $(id)"}},
       {},
       {{"firewalld", FirewallVerdict::kUnreadable,
         "sudo firewall-cmd --permanent --add-port=8080-8180/tcp && sudo firewall-cmd --reload", true}}},
      {"firewalld refuses the listing",
       {},
       firewalldListing("Authorization failed.", 11),
       {},
       {{"firewalld", FirewallVerdict::kUnreadable, firewalldOpen, true}}},
      {"nft without rights",
       {},
       {},
       {{"-j list ruleset", "Error: Operation not permitted", 1}},
       {{"nftables", FirewallVerdict::kUnreadable, "sudo nft list ruleset", false}}},
      {"nft input policy drop",
       {},
       {},
       {{"-j list ruleset", kNftDropPolicy + "]}"}},
       {{"nftables", FirewallVerdict::kBlocks, "sudo nft insert rule inet filter input tcp dport 8080-8180 accept",
         true}}},
      {"nft names a blocking chain that is no plain name",
       {},
       {},
       {{"-j list ruleset",
         R"({"nftables": [{"chain": {"family": "inet", "table": "we$(id)b", "name": "in put;x", "hook": "input", "policy": "drop"}}]})"}},
       {{"nftables", FirewallVerdict::kBlocks, "sudo nft list ruleset", false}}},
      {"nft input accepts the port in a set",
       {},
       {},
       {{"-j list ruleset",
         kNftDropPolicy +
             R"(, {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 5, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"set": [22, {"range": [8080, 8090]}]}}}, {"accept": null}]}}]})"}},
       {{"nftables", FirewallVerdict::kAllows, "", true}}},
      {"nft without an input chain that drops",
       {},
       {},
       {{"-j list ruleset", R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})"}},
       {}},
      {"ufw stands for its own nft rules",
       {{"status verbose", kUfwDenying + "8081                       ALLOW IN    Anywhere"}},
       {},
       {{"-j list ruleset", kNftDropPolicy + "]}"}},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
  };
  for (const FirewallCase& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    // A new folder for each case, so that a fake from an earlier one cannot pass for an installed
    // tool.
    TempDir bin;
    if (!scenario.ufw.empty()) writeFakeTool(bin, "ufw", scenario.ufw);
    if (!scenario.firewalld.empty()) writeFakeTool(bin, "firewall-cmd", scenario.firewalld);
    // The last case installs both ufw and nft. The nft listing alone would give a blocking
    // finding, but ufw keeps its rules in nftables itself, so only ufw's verdict is expected.
    if (!scenario.nft.empty()) writeFakeTool(bin, "nft", scenario.nft);
    // Declared after `bin`, so it is destroyed first and the variables stop naming the folder
    // before the folder goes.
    ToolFolders folders(bin.path(), bin.path());
    EXPECT_EQ(findFirewalls(kPorts, kPhones), scenario.expected);
  }
}

// The system's own copy of a tool, wherever this distribution keeps it; empty when it has none.
fs::path systemTool(const std::string& name) {
  // Looks in fixed folders and not on PATH, and takes the first hit. The X_OK check passes over a
  // file that this user may not execute.
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Rules loaded into the real nftables of a network namespace of our own (so the machine's own
// rules stay out of it) and read back by the real nft: the listing has the shape this version of
// nft really prints, which the hand-written listings above only assume.
TEST(FirewallTest, RealNftablesRulesInANamespace) {
  test::Namespace space("nft");
  TAMSO_REQUIRE_NAMESPACE(space);
  // The script written below needs full paths: PATH will hold nothing but `bin`, where a search
  // for "nft" would find that same script again.
  const fs::path nft = systemTool("nft");
  const fs::path ip = systemTool("ip");
  TAMSO_REQUIRE(!nft.empty(), "nft is not installed");
  TempDir bin;
  // What the reader runs as "nft" is the real one inside the namespace.
  writeScript(bin, "nft",
              "#!/bin/sh\nexec " + ip.string() + " netns exec " + space.name() + " " + nft.string() + " \"$@\"\n");
  ToolFolders folders(bin.path(), bin.path());

  // A table with one input chain of `policy`, its rules one per line as nft wants them.
  auto table = [](const std::string& family, const std::string& name, const std::string& chain,
                  const std::string& policy, const std::vector<std::string>& rules) {
    // The "type filter hook input" line makes this a base chain, one that packets addressed to
    // this host really pass through; the policy then takes the packets on which no rule has
    // decided. A chain without that line would see no traffic unless another chain jumped to it.
    std::string text = "table " + family + " " + name + " {\n  chain " + chain +
                       " {\n    type filter hook input priority 0; policy " + policy + ";\n";
    for (const std::string& rule : rules) text += "    " + rule + "\n";
    return text + "  }\n}\n";
  };
  // The command uses "insert", which puts the new rule at the head of the chain. Appended with
  // "add", it would come after an existing drop or reject and never be reached.
  const FirewallFinding blocks{.name = "nftables",
                               .verdict = FirewallVerdict::kBlocks,
                               .command = "sudo nft insert rule inet filter input tcp dport 8080-8180 accept"};
  struct RealCase {
    const char* name;
    std::string rules;
    std::vector<FirewallFinding> expected;
  };
  const std::vector<RealCase> cases = {
      {"no rules", "", {}},
      {"policy drop, only answers let in",
       table("inet", "filter", "input", "drop", {"ct state established,related accept", "iif lo accept"}),
       {blocks}},
      {"policy drop, the range let in",
       table("inet", "filter", "input", "drop", {"ct state established,related accept", "tcp dport 8080-8180 accept"}),
       {{"nftables", FirewallVerdict::kAllows, "", true}}},
      {"policy accept, the port rejected in a set",
       table("ip", "guard", "incoming", "accept", {"tcp dport { 22, 8081 } counter reject"}),
       {{"nftables", FirewallVerdict::kBlocks, "sudo nft insert rule ip guard incoming tcp dport 8080-8180 accept",
         true}}},
      {"policy drop, the port let in from a part of the phones' network only",
       table("inet", "filter", "input", "drop", {"ip saddr 192.168.1.128/25 tcp dport 8081 accept"}),
       {blocks}},
      {"policy drop, the phones' network let in",
       table("inet", "filter", "input", "drop",
             {"ct state established,related accept", "ip saddr 192.168.1.0/24 accept"}),
       {{"nftables", FirewallVerdict::kAllows, "", true}}},
      {"policy accept, later packets to the port dropped",
       table("inet", "filter", "input", "accept", {"tcp dport 8081 ct state established drop"}),
       {blocks}},
      {"policy drop, the phones' network let in as a range",
       table("inet", "filter", "input", "drop",
             {"ct state established accept", "ip saddr 192.168.1.0-192.168.1.255 accept"}),
       {{"nftables", FirewallVerdict::kAllows, "", true}}},
      {"policy accept, the port dropped for all phones but one",
       table("inet", "filter", "input", "accept", {"ip saddr != 192.168.1.5 tcp dport 8081 drop"}),
       {nftablesUnreadable()}},
      {"policy accept, a drop this reader cannot judge",
       table("inet", "filter", "input", "accept", {"tcp flags syn tcp dport 8081 drop"}),
       {nftablesUnreadable()}},
  };
  for (const RealCase& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    TempDir rules;
    // The namespace is shared by the cases, so the flush comes first. Without it, chains loaded by
    // an earlier case would stay and a leftover drop policy would decide the later ones.
    fs::path ruleset = rules.write("rules.nft", "flush ruleset\n" + scenario.rules + "\n");
    // An assertion and not an expectation: if nft refuses the file, the namespace still holds the
    // previous case's rules, and judging those would say nothing about this case.
    ASSERT_EQ(test::run({ip.string(), "netns", "exec", space.name(), nft.string(), "-f", ruleset.string()}), 0);
    // `bin` has no ufw or firewall-cmd, so only nftables can give a finding here.
    EXPECT_EQ(findFirewalls(kPorts, kPhones), scenario.expected);
  }
}

// An nft listing with one table "filter" of `family` whose input chain has `policy` and the
// rules given by their expressions.
std::string nftListing(const std::string& family, const std::string& policy,
                       const std::vector<std::vector<std::string>>& rules) {
  // The listing is flat: a rule does not lie inside its chain but names family, table and chain.
  // Chain and rules therefore share this text, or the rules would belong to some other chain.
  const std::string owner = R"("family": ")" + family + R"(", "table": "filter")";
  std::string json = R"({"nftables": [{"chain": {)" + owner +
                     R"(, "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": ")" + policy +
                     R"("}})";
  for (const auto& expressions : rules) {
    json += R"(, {"rule": {)" + owner + R"(, "chain": "input", "expr": [)";
    // The comma goes only between expressions, since JSON allows none before the first. With no
    // rules at all, the listing is the chain and its policy alone.
    for (size_t i = 0; i < expressions.size(); ++i) json += (i == 0 ? "" : ", ") + expressions[i];
    json += "]}}";
  }
  return json + "]}";
}

// `left` and `right` are pasted in as finished JSON. A port is the bare 8081, but a name or
// address has to bring its own quotes, as in R"("lo")"; without them the listing would not parse.
std::string nftMatch(const std::string& left, const std::string& right, const std::string& op = "==") {
  return R"({"match": {"op": ")" + op + R"(", "left": )" + left + R"(, "right": )" + right + "}}";
}

// Makes the left side of a match on a packet header field: payload("tcp", "dport") gives
// {"payload": {"protocol": "tcp", "field": "dport"}}.
std::string payload(const std::string& protocol, const std::string& field) {
  return R"({"payload": {"protocol": ")" + protocol + R"(", "field": ")" + field + R"("}})";
}

// The reader decides only what holds for every phone on the adapter, and says so when rules
// lie beyond it; a phone's connection is new, IPv4 and TCP, from and to addresses it cannot know.
TEST(NftablesRulesetTest, InputChainsDecideOnlyWhatHoldsForEveryPhone) {
  const std::string tcpPort = payload("tcp", "dport");
  const std::string ctState = R"({"ct": {"key": "state"}})";
  // Compared as a name, which may end in a wildcard: "wlan*" fits the phones' adapter wlan0, and
  // "eth0" does not.
  const std::string adapterName = R"({"meta": {"key": "iifname"}})";
  const std::string accept = R"({"accept": null})";
  const std::string drop = R"({"drop": null})";
  const FirewallFinding blocks{.name = "nftables",
                               .verdict = FirewallVerdict::kBlocks,
                               .command = "sudo nft insert rule inet filter input tcp dport 8080-8180 accept",
                               .commandOpens = true};
  const FirewallFinding allows{.name = "nftables", .verdict = FirewallVerdict::kAllows, .command = {}};
  const FirewallFinding unknown = nftablesUnreadable();
  struct NftCase {
    const char* name;
    std::string listing;
    // Holds no value when the listing has no chain that could stop a phone: one that accepts and
    // drops nothing, or one in an ip6 table, which an IPv4 connection never enters.
    std::optional<FirewallFinding> expected;
  };
  const std::vector<NftCase> cases = {
      {"policy accept, the port dropped", nftListing("inet", "accept", {{nftMatch(tcpPort, "8081"), drop}}), blocks},
      {"policy accept, new connections dropped",
       nftListing("inet", "accept",
                  {{nftMatch(ctState, R"(["established", "related"])", "in"), accept},
                   {nftMatch(ctState, R"("new")", "in"), drop}}),
       blocks},
      {"policy accept, invalid packets dropped",
       nftListing("inet", "accept", {{nftMatch(ctState, R"("invalid")", "in"), drop}}), allows},
      {"policy accept, one source dropped",
       nftListing("inet", "accept", {{nftMatch(payload("ip", "saddr"), R"("10.0.0.5")"), drop}}), allows},
      {"policy accept, nothing dropped",
       nftListing("inet", "accept", {{nftMatch(R"({"meta": {"key": "iif"}})", R"("lo")"), accept}}), std::nullopt},
      {"policy drop, the port accepted from a part of the phones' network only",
       nftListing("inet", "drop",
                  {{nftMatch(payload("ip", "saddr"), R"({"prefix": {"addr": "192.168.1.0", "len": 25}})"),
                    nftMatch(tcpPort, "8081"), accept}}),
       blocks},
      {"policy drop, the port accepted from a set holding the phones' network",
       nftListing("inet", "drop",
                  {{nftMatch(payload("ip", "saddr"),
                             R"({"set": ["10.0.0.1", {"prefix": {"addr": "192.168.0.0", "len": 16}}]})", "in"),
                    nftMatch(tcpPort, "8081"), accept}}),
       allows},
      {"policy accept, the port dropped for a part of the phones' network",
       nftListing("inet", "accept",
                  {{nftMatch(payload("ip", "saddr"), R"({"prefix": {"addr": "192.168.1.0", "len": 30}})"),
                    nftMatch(tcpPort, "8081"), drop}}),
       unknown},
      {"policy accept, the port dropped past a rate",
       nftListing("inet", "accept",
                  {{nftMatch(tcpPort, "8081"), R"({"limit": {"rate": 10, "per": "second", "inv": true}})", drop}}),
       unknown},
      {"policy drop, the port accepted to this PC's address on the phones' network",
       nftListing("inet", "drop",
                  {{nftMatch(payload("ip", "daddr"), R"("192.168.1.20")"), nftMatch(tcpPort, "8081"), accept}}),
       allows},
      {"policy drop, the port accepted to one address only",
       nftListing("inet", "drop",
                  {{nftMatch(payload("ip", "daddr"), R"("10.1.1.1")"), nftMatch(tcpPort, "8081"), accept}}),
       blocks},
      {"policy drop, the port accepted on another adapter",
       nftListing("inet", "drop", {{nftMatch(adapterName, R"("eth0")"), nftMatch(tcpPort, "8081"), accept}}), blocks},
      {"policy drop, the port accepted on the phone's adapter",
       nftListing("inet", "drop", {{nftMatch(adapterName, R"("wlan*")"), nftMatch(tcpPort, "8081"), accept}}), allows},
      {"policy drop, the port accepted for other protocols only",
       nftListing("inet", "drop",
                  {{nftMatch(payload("udp", "dport"), R"("@dns")"), accept},
                   {nftMatch(payload("ip6", "nexthdr"), R"("ipv6-icmp")"), accept}}),
       blocks},
      {"policy drop, TCP and UDP accepted on a set of ports",
       nftListing("inet", "drop",
                  {{nftMatch(R"({"meta": {"key": "l4proto"}})", R"({"set": ["tcp", "udp"]})"),
                    nftMatch(payload("th", "dport"), R"({"set": [22, {"range": [8080, 8090]}]})"),
                    R"({"counter": {"packets": 0, "bytes": 0}})", accept}}),
       allows},
      {"a table for IPv6 only", nftListing("ip6", "drop", {}), std::nullopt},
      {"policy drop, a jump to another chain", nftListing("inet", "drop", {{R"({"jump": {"target": "web"}})"}}),
       unknown},
      {"policy accept, a goto to another chain",
       nftListing("inet", "accept", {{nftMatch(tcpPort, "8081"), R"({"goto": {"target": "web"}})"}}), unknown},
      {"policy drop, the port in a named set",
       nftListing("inet", "drop", {{nftMatch(tcpPort, R"("@webports")"), accept}}), unknown},
      {"policy drop, a verdict map",
       nftListing("inet", "drop",
                  {{R"({"vmap": {"key": )" + tcpPort + R"(, "data": {"set": [[8081, {"accept": null}]]}}})"}}),
       unknown},
      {"a jump after the port was dropped",
       nftListing("inet", "accept", {{nftMatch(tcpPort, "8081"), drop}, {R"({"jump": {"target": "web"}})"}}), blocks},
      {"not a listing", "Error: syntax error", unknown},
  };
  for (const NftCase& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    // The text is handed in directly, so no tool runs and no environment has to be set. Input that
    // is no JSON, such as an error message, must come back as unreadable and not as "no firewall".
    EXPECT_EQ(judgeNftRuleset(scenario.listing, kPorts, kPhones), scenario.expected);
  }
}

// A tool that runs over its limit is killed with the children it started, which would
// otherwise outlive it and pile up with every check.
TEST(RunToolTest, ReportsMissingToolsAndEndsOnesThatHangWithTheirChildren) {
  TempDir bin;
  const fs::path childFile = bin.path() / "child";
  // The script starts a ten-minute sleep in the background, writes down its process number from $!
  // and waits, so that both hang. The sleep is called by its full path because PATH leads only to
  // `bin`.
  writeScript(bin, "slow", "#!/bin/sh\n/bin/sleep 600 &\nprintf '%s' $! >'" + childFile.string() + "'\nwait\n");
  ToolFolders folders(bin.path(), bin.path());

  auto missing = runTool({"no-such-tool"}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "error.toolMissing");

  // The one-second limit is also the time the script has to start its child and record the number
  // that is read below.
  auto hung = runTool({"slow"}, std::chrono::seconds(1));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().key, "error.toolTimeout");
  int child = 0;
  ASSERT_TRUE(std::ifstream(childFile) >> child);
  // The sleep was started by the script and not by this test, so waitpid could not wait for it. A
  // process descriptor can be polled instead, and it becomes readable once the process has ended.
  const int childEnd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(childEnd, 0);
  // poll returns 1 when the child has ended and 0 when ten seconds pass first.
  pollfd ended{.fd = childEnd, .events = POLLIN, .revents = 0};
  // Bounded only so that a child left running fails the test instead of stalling it.
  const bool killed = ::poll(&ended, 1, 10000) == 1;
  // On failure the test ends the child itself, so that no sleep is left running for the rest of
  // its ten minutes. The result is checked only after this and the close.
  if (!killed) ::kill(child, SIGKILL);
  ::close(childEnd);
  EXPECT_TRUE(killed);
}

// Firewall tools translate their status, which is read as English; and they live in sbin
// folders, which a normal user's PATH lacks.
TEST(RunToolTest, RunsToolsInEnglishFoundOnPathThenInTheSystemFolders) {
  TempDir pathBin;
  TempDir systemBin;
  writeScript(pathBin, "both", "#!/bin/sh\nprintf path\n");
  // "both" is in the two folders with different output, so the text shows which copy ran.
  // "language" is in the system folder alone and is found only if the search goes on past PATH.
  writeScript(systemBin, "both", "#!/bin/sh\nprintf system\n");
  // ${LANGUAGE-unset} prints "unset" only when the variable is absent; one that is set but empty
  // would print nothing. The test can thus tell removal from clearing.
  writeScript(systemBin, "language", "#!/bin/sh\nprintf '%s|%s|%s' \"$LC_ALL\" \"${LANGUAGE-unset}\" \"$LANG\"\n");
  ToolFolders folders(pathBin.path(), systemBin.path());
  // German values in all three variables, so that a value passed through unchanged shows up in the
  // output.
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv lang("LANG", "de_DE.UTF-8");

  auto both = runTool({"both"}, std::chrono::seconds(5));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "path");
  auto environment = runTool({"language"}, std::chrono::seconds(5));
  ASSERT_TRUE(environment);
  // LC_ALL is replaced by C and LANGUAGE is removed. LANG may keep its German value because LC_ALL
  // outranks it.
  EXPECT_EQ(environment->text, "C|unset|de_DE.UTF-8");
}

// A PATH folder this user may not search holds no tool for them: the tool is missing, not
// unreadable.
TEST(RunToolTest, AFolderThatCannotBeSearchedHidesNoTool) {
  TempDir root;
  const fs::path locked = root.makeDir("locked");
  // With no rights on the folder, looking up a name inside it fails with "permission denied"
  // instead of "not found", and it is this error that must still count as a missing tool.
  fs::permissions(locked, fs::perms::none);
  // The second folder is never created, so the search ends there with a plain "not found".
  ToolFolders folders(locked, root.path() / "empty");
  // Run without privileges because root may search a folder whatever its permission bits say, and
  // the refusal would not happen. The outcome comes back as a string, "found" standing for a tool
  // that ran.
  const std::string key = test::asUnprivileged([] {
    auto missing = runTool({"ufw"}, std::chrono::seconds(5));
    return missing ? std::string("found") : missing.error().key;
  });
  // The rights are given back before the check, so that the temporary folder can be removed
  // whatever the result.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(key, "error.toolMissing");
}

}  // namespace
}  // namespace tamso
