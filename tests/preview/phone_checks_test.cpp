/*
 * Compares the rows that checkPhoneConnection returns with the rows expected for a given server
 * state, URL, adapter list and port range. The adapters are described by hand, while the answer
 * check talks to a real loopback server started by the test, with a TLS entrance in front of it in
 * one case. Since the firewall row depends on the machine, the tests point the tool lookup at
 * temporary folders outside Windows, either empty or with a fake tool. Such overrides have to be
 * in place before the checks run. Two tests go further and compare the JSON of the firewall row,
 * command included.
 */
#include "preview/phone_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_entrance.hpp"

namespace tamso {
namespace {

// Gives the same answer to whatever it is asked: the answer row depends on a server replying, not
// on what it serves.
class AnsweringHandler : public http::Handler {
 public:
  boost::asio::awaitable<void> serve(http::Exchange& exchange) override { co_await exchange.send("preview"); }
};

// Neither loopback nor default route is set here; a test that wants the default route sets it on
// the result. The second value of each address is a constant 8, so no case depends on it varying.
NetworkInterface adapter(std::string name, AdapterKind kind, std::vector<std::string> addresses,
                         bool connected = true) {
  NetworkInterface interface {
    .name = std::move(name), .connected = connected, .loopback = false, .kind = kind, .defaultRoute = false,
    .addresses = {}
  };
  for (std::string& address : addresses) interface.addresses.push_back({std::move(address), 8});
  return interface;
}

// The part of a PhoneCheck that the table compares. Values, fix and command are left out, because
// they may hold ports that are only known at run time.
struct Row {
  std::string key;
  CheckStatus status;
  friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as, say,
// "phoneCheck.vpn/" and the status number, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.key << "/" << static_cast<int>(row.status);
}

// The checks run against a real server on 127.0.0.1; the adapters that carry that address are
// described to them, so that one machine can stand for a Wi-Fi PC, a VPN and a lost address.
TEST(PhoneChecksTest, RowsFollowWhatTheAddressAdapterAndRoutesShow) {
  AnsweringHandler handler;
  test::LoopbackServer server(handler);
#ifdef _WIN32
  // Windows Defender Firewall cannot be read without an administrator's rights.
  const Row firewall{"phoneCheck.firewallUnreadable", CheckStatus::kUnknown};
#else
  test::TempDir noTools;  // no firewall tool on PATH nor in the system's tool folders
  // Both variables must point at the empty folder: with only one replaced, a firewall tool
  // installed on the build machine could still be found and change the firewall row.
  test::ScopedEnv path("PATH", noTools.path().c_str());
  test::ScopedEnv systemTools("TAMSO_SYSTEM_TOOLS", noTools.path().c_str());
  const Row firewall{"phoneCheck.firewallNone", CheckStatus::kOk};
#endif
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Relies on nothing listening on port 1 of the loopback address, so that the connection is
  // refused.
  const std::string closedUrl = "http://127.0.0.1:1/";
  // The listening port comes from the system and need not lie between first and last; the range is
  // given separately.
  const PreviewPorts ports{.listening = {server.port()}, .first = 8080, .last = 8180};
  // One device is enough for the devicesSeen row. The case that passes a default state instead
  // gets noDevices.
  ServerState seen;
  seen.devices.push_back({.address = "192.168.1.7"});

  // Carries the address that is in the tested URL, so the address row finds it, and holds the
  // default route, so no VPN is reported.
  NetworkInterface wifi = adapter("wlan0", AdapterKind::kWireless, {"127.0.0.1"});
  wifi.defaultRoute = true;
  // The VPN case pairs this adapter with a Wi-Fi one that still has the URL's address but no
  // default route. A virtual adapter alone is not enough: docker0 below has no default route and
  // yields noVpn.
  NetworkInterface tunnel = adapter("wg0", AdapterKind::kVirtual, {"10.8.0.2"});
  tunnel.defaultRoute = true;
  const NetworkInterface wifiBehindTunnel = adapter("wlan0", AdapterKind::kWireless, {"127.0.0.1"});

  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    std::string url;
    ServerState state;
    std::vector<Row> expected;
  };
  // Rows are compared as a vector, so their order counts too. A lost address gives five rows
  // instead of six: with no adapter to judge, the adapter row is absent, and the answer row turns
  // into answerSkipped although the server at that URL is running.
  const std::vector<Case> cases = {
      {"all well",
       {wifi},
       url,
       seen,
       {{"phoneCheck.addressOk", CheckStatus::kOk},
        {"phoneCheck.adapterOk", CheckStatus::kOk},
        {"phoneCheck.answers", CheckStatus::kOk},
        {"phoneCheck.noVpn", CheckStatus::kOk},
        firewall,
        {"phoneCheck.devicesSeen", CheckStatus::kOk}}},
      {"nothing listens, no device came",
       {wifi},
       closedUrl,
       {},
       {{"phoneCheck.addressOk", CheckStatus::kOk},
        {"phoneCheck.adapterOk", CheckStatus::kOk},
        {"phoneCheck.noAnswer", CheckStatus::kWarning},
        {"phoneCheck.noVpn", CheckStatus::kOk},
        firewall,
        {"phoneCheck.noDevices", CheckStatus::kWarning}}},
      {"address gone",
       {adapter("wlan0", AdapterKind::kWireless, {"192.168.1.20"})},
       url,
       seen,
       {{"phoneCheck.addressGone", CheckStatus::kWarning},
        {"phoneCheck.answerSkipped", CheckStatus::kUnknown},
        {"phoneCheck.noVpn", CheckStatus::kOk},
        firewall,
        {"phoneCheck.devicesSeen", CheckStatus::kOk}}},
      {"VPN takes the default route",
       {wifiBehindTunnel, tunnel},
       url,
       seen,
       {{"phoneCheck.addressOk", CheckStatus::kOk},
        {"phoneCheck.adapterOk", CheckStatus::kOk},
        {"phoneCheck.answers", CheckStatus::kOk},
        {"phoneCheck.vpn", CheckStatus::kWarning},
        firewall,
        {"phoneCheck.devicesSeen", CheckStatus::kOk}}},
      {"virtual adapter",
       {adapter("docker0", AdapterKind::kVirtual, {"127.0.0.1"})},
       url,
       seen,
       {{"phoneCheck.addressOk", CheckStatus::kOk},
        {"phoneCheck.adapterVirtual", CheckStatus::kWarning},
        {"phoneCheck.answers", CheckStatus::kOk},
        {"phoneCheck.noVpn", CheckStatus::kOk},
        firewall,
        {"phoneCheck.devicesSeen", CheckStatus::kOk}}},
      {"adapter without link",
       {adapter("eth0", AdapterKind::kEthernet, {"127.0.0.1"}, false)},
       url,
       seen,
       {{"phoneCheck.addressOk", CheckStatus::kOk},
        {"phoneCheck.adapterNoLink", CheckStatus::kWarning},
        {"phoneCheck.answers", CheckStatus::kOk},
        {"phoneCheck.noVpn", CheckStatus::kOk},
        firewall,
        {"phoneCheck.devicesSeen", CheckStatus::kOk}}},
  };
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    std::vector<Row> rows;
    for (const PhoneCheck& check : checkPhoneConnection(scenario.state, scenario.url, scenario.interfaces, ports))
      rows.push_back({check.key, check.status});
    EXPECT_EQ(rows, scenario.expected);
  }
}

// With HTTPS on, the phone is shown the https twin: its port is asked over TLS as well.
TEST(PhoneChecksTest, TheHttpsTwinIsAskedOverTls) {
  AnsweringHandler handler;
  test::LoopbackServer server(handler);
  // Put in front of the same server, so the plain and the TLS port lead to one handler and differ
  // only in transport.
  test::TlsEntrance entrance(server.server());
#ifndef _WIN32
  test::TempDir noTools;  // the firewall rows are not what this test is about
  test::ScopedEnv path("PATH", noTools.path().c_str());
  test::ScopedEnv systemTools("TAMSO_SYSTEM_TOOLS", noTools.path().c_str());
#endif
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::vector<NetworkInterface> interfaces = {adapter("wlan0", AdapterKind::kWireless, {"127.0.0.1"})};
  // Both ports are listed as listening, so a missing answer in the cases comes from the connection
  // itself.
  const PreviewPorts ports{.listening = {server.port(), entrance.port()}, .first = 8080, .last = 8180};

  struct Case {
    const char* name;
    std::string httpsUrl;
    std::vector<std::string> answerRows;  // "<key> <port>"
  };
  // The second case puts the plain URL into the twin's field. The same port then shows up twice:
  // it answers when asked in plain HTTP and fails when asked over TLS. An empty twin adds no
  // second row.
  const std::vector<Case> cases = {
      {"TLS answers",
       entrance.url("/"),
       {"phoneCheck.answers " + std::to_string(server.port()),
        "phoneCheck.answers " + std::to_string(entrance.port())}},
      // A plain server where the phone expects TLS does not answer it.
      {"plain where TLS is expected",
       url,
       {"phoneCheck.answers " + std::to_string(server.port()), "phoneCheck.noAnswer " + std::to_string(server.port())}},
      {"no twin", "", {"phoneCheck.answers " + std::to_string(server.port())}},
  };
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    ServerState state;
    // The entry's url equals the URL handed to the check, and its httpsUrl is the twin under test.
    state.networks.push_back({.name = "wlan0 · 127.0.0.1", .url = url, .httpsUrl = scenario.httpsUrl});
    std::vector<std::string> answerRows;
    for (const PhoneCheck& check : checkPhoneConnection(state, url, interfaces, ports)) {
      // For these two keys the port is the second value, so a row reads like "phoneCheck.answers
      // 40123". The call to at(1) throws, and so fails the test, if a check carries fewer values.
      if (check.key == "phoneCheck.answers" || check.key == "phoneCheck.noAnswer")
        answerRows.push_back(check.key + " " + check.values.at(1).second);
    }
    EXPECT_EQ(answerRows, scenario.answerRows);
  }
}

#ifdef _WIN32
// Windows Defender Firewall: unreadable, with the command an administrator's prompt runs to open
// the preview's range to the private network; only the port numbers go into it.
TEST(PhoneChecksTest, WindowsFirewallGivesTheCommandThatOpensTheRange) {
  // The second case listens on nothing and still expects 9000-9001, which shows that the ports in
  // the command come from first and last, not from the listening list.
  const struct {
    PreviewPorts ports;
    const char* json;
  } cases[] = {
      {{.listening = {8080}, .first = 8080, .last = 8180},
       R"({"key":"phoneCheck.firewallUnreadable","values":{"firewall":"Windows Defender Firewall","ports":"8080-8180"},)"
       R"("status":"unknown","fix":"phoneCheck.fixFirewallOpen","command":"netsh advfirewall firewall add rule )"
       R"(name=\"Tamso Server preview\" dir=in action=allow protocol=TCP localport=8080-8180 profile=private )"
       R"(remoteip=localsubnet"})"},
      {{.listening = {}, .first = 9000, .last = 9001},
       R"({"key":"phoneCheck.firewallUnreadable","values":{"firewall":"Windows Defender Firewall","ports":"9000-9001"},)"
       R"("status":"unknown","fix":"phoneCheck.fixFirewallOpen","command":"netsh advfirewall firewall add rule )"
       R"(name=\"Tamso Server preview\" dir=in action=allow protocol=TCP localport=9000-9001 profile=private )"
       R"(remoteip=localsubnet"})"},
  };
  for (const auto& [ports, json] : cases) {
    // An address reserved for documentation, with no adapters and an empty state: the firewall row
    // has to come out even when the other checks have nothing to work with.
    auto checks = checkPhoneConnection({}, "http://192.0.2.1:8080/", {}, ports);
    auto firewall = std::ranges::find(checks, std::string("phoneCheck.firewallUnreadable"), &PhoneCheck::key);
    ASSERT_NE(firewall, checks.end());
    // ordered_json keeps the order of insertion, so this comparison also fixes the order of the
    // fields.
    EXPECT_EQ(nlohmann::ordered_json(*firewall).dump(), json);
  }
}
#else
TEST(PhoneChecksTest, AFirewallThatBlocksGivesItsCommandToThePage) {
  test::TempDir bin;
  // Stands in for the real tool and prints the same two lines whatever its arguments. It needs
  // nothing from PATH, as the shell is named by its full path and printf is normally built into
  // it.
  auto ufw = bin.write("ufw", "#!/bin/sh\nprintf 'Status: active\\nDefault: deny (incoming)\\n'\n");
  // Adds the execute bit and keeps the other permissions; without that bit the script could not be
  // run.
  std::filesystem::permissions(ufw, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  test::ScopedEnv path("PATH", bin.path().c_str());
  test::ScopedEnv systemTools("TAMSO_SYSTEM_TOOLS", bin.path().c_str());
  const PreviewPorts ports{.listening = {8080}, .first = 8080, .last = 8180};

  auto checks = checkPhoneConnection({}, "http://192.0.2.1:8080/", {}, ports);
  auto firewall = std::ranges::find(checks, std::string("phoneCheck.firewallBlocks"), &PhoneCheck::key);
  ASSERT_NE(firewall, checks.end());
  // The same range is written in two ways: 8080-8180 for the reader and 8080:8180 in the command,
  // which is how ufw spells a range.
  EXPECT_EQ(nlohmann::ordered_json(*firewall).dump(),
            R"({"key":"phoneCheck.firewallBlocks","values":{"firewall":"ufw","ports":"8080-8180"},"status":"warning",)"
            R"("fix":"phoneCheck.fixFirewallOpen","command":"sudo ufw allow 8080:8180/tcp"})");
}
#endif

}  // namespace
}  // namespace tamso
