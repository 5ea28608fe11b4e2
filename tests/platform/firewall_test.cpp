#include "platform/firewall.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {

// Found by the test framework next to the type.
void PrintTo(const FirewallFinding& finding, std::ostream* out) {
  *out << finding.name << " verdict " << static_cast<int>(finding.verdict) << " \"" << finding.command << "\"";
}

namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A stand-in for a firewall tool: a shell script that answers each argument list it knows with
// its text and status, and anything else with status 1. Only shell built-ins, as PATH holds
// nothing but the fakes.
struct FakeAnswer {
  std::string arguments;
  std::string output;
  int status = 0;
};

void writeFakeTool(const TempDir& bin, const std::string& name, const std::vector<FakeAnswer>& answers) {
  std::string script = "#!/bin/sh\ncase \"$*\" in\n";
  for (const FakeAnswer& answer : answers)
    script += "'" + answer.arguments + "') printf '%s\\n' '" + answer.output + "'; exit " +
              std::to_string(answer.status) + ";;\n";
  script += "esac\nexit 1\n";
  fs::path tool = bin.write(name, script);
  fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);
}

const PreviewPorts kPorts{.listening = {8081}, .first = 8080, .last = 8180};

const std::string kUfwOpen = "sudo ufw allow 8080:8180/tcp";
const std::string kUfwDenying =
    "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n\n"
    "To                         Action      From\n--                         ------      ----\n";

const std::string kNftDropPolicy =
    R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "name": "filter", "handle": 1}},)"
    R"( {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},)"
    R"( {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 4, "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}})";

struct FirewallCase {
  const char* name;
  std::vector<FakeAnswer> ufw;        // empty: not installed
  std::vector<FakeAnswer> firewalld;  // likewise
  std::vector<FakeAnswer> nft;        // likewise
  std::vector<FirewallFinding> expected;
};

TEST(FirewallTest, ToolAnswersBecomeFindings) {
  const std::string firewalldOpen =
      "sudo firewall-cmd --permanent --zone=home --add-port=8080-8180/tcp && sudo firewall-cmd --reload";
  const std::vector<FakeAnswer> firewalldHome = {
      {"--state", "running"}, {"--get-zone-of-interface=wlan0", "no zone", 2}, {"--get-default-zone", "home"}};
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
      {"ufw denies the port before a rule allows the range",
       {{"status verbose", kUfwDenying + "8081/tcp                   DENY IN     Anywhere\n"
                                         "8080:8180/tcp              ALLOW IN    Anywhere"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows the range from one subnet only",
       {{"status verbose", kUfwDenying + "8080:8180/tcp              ALLOW IN    10.0.0.0/8"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kBlocks, kUfwOpen, true}}},
      {"ufw allows everything on the phone's adapter, rate-limited or not",
       {{"status verbose", kUfwDenying + "Anywhere on eth0           ALLOW IN    Anywhere\n"
                                         "Anywhere on wlan0          ALLOW IN    Anywhere\n"
                                         "8081/tcp (v6)              LIMIT IN    Anywhere (v6)"}},
       {},
       {},
       {{"ufw", FirewallVerdict::kAllows, "", true}}},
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
    TempDir bin;
    if (!scenario.ufw.empty()) writeFakeTool(bin, "ufw", scenario.ufw);
    if (!scenario.firewalld.empty()) writeFakeTool(bin, "firewall-cmd", scenario.firewalld);
    if (!scenario.nft.empty()) writeFakeTool(bin, "nft", scenario.nft);
    ScopedEnv path("PATH", bin.path().c_str());
    EXPECT_EQ(findFirewalls(kPorts, "wlan0"), scenario.expected);
  }
}

TEST(RunToolTest, ReportsMissingToolsAndEndsOnesThatHang) {
  TempDir bin;
  fs::path slow = bin.write("slow", "#!/bin/sh\nprintf 'started\\n'\nexec /bin/sleep 30\n");
  fs::permissions(slow, fs::perms::owner_exec, fs::perm_options::add);
  ScopedEnv path("PATH", bin.path().c_str());

  auto missing = runTool({"no-such-tool"}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "error.toolMissing");

  auto hung = runTool({"slow"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().key, "error.toolTimeout");
}

}  // namespace
}  // namespace tamso
