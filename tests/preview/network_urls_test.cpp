/*
 * Checks how a list of network adapters becomes the ordered list of URLs a phone can open, with a
 * QR code and a JSON form for each. The two helpers build adapters in memory, so the cases pass
 * them straight to the URL functions and don't depend on the machine's own network. The first test
 * covers filtering and order, and later ones cover the fields of an entry, the entry page added to
 * its URL, the ranking by name and the longest text a QR code can hold.
 */
#include "preview/network_urls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamso {
namespace {

// Leaves the kind at its default, so the adapter's place in the order has to come from its name.
NetworkInterface adapter(std::string name, std::vector<std::string> addresses, bool connected = true) {
  NetworkInterface result{.name = std::move(name), .connected = connected};
  // Every address gets the prefix length 24, IPv6 ones too. The strings can be moved because the
  // vector was taken by value.
  for (auto& address : addresses) result.addresses.push_back({std::move(address), 24});
  return result;
}

// An adapter whose kind the system tells, as Linux does.
NetworkInterface ofKind(AdapterKind kind, std::string name, std::string address, bool defaultRoute = false) {
  NetworkInterface result = adapter(std::move(name), {std::move(address)});
  result.kind = kind;
  result.defaultRoute = defaultRoute;
  return result;
}

// A network's name joins adapter and address, so comparing names in sequence checks filtering,
// pairing and order at once.
std::vector<std::string> namesOf(const std::vector<NetworkURL>& networks) {
  std::vector<std::string> names;
  for (const auto& network : networks) names.push_back(network.name);
  return names;
}

TEST(NetworkURLs, FiltersAndOrdersAdapters) {
  // Marked as connected, so that a missing carrier can't be the reason it is left out.
  const NetworkInterface loopback{.name = "lo", .connected = true, .loopback = true, .addresses = {{"127.0.0.1", 8}}};
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"loopback only", {loopback}, {}},
      {"wireless first, virtual last",
       {adapter("vEthernet (WSL)", {"172.20.0.1"}), adapter("Ethernet", {"10.0.0.2"}),
        adapter("Wi-Fi", {"192.168.1.20"})},
       {"Wi-Fi · 192.168.1.20", "Ethernet · 10.0.0.2", "vEthernet (WSL) · 172.20.0.1"}},
      {"equal ranks by bytes: '2' (0x32) before the middle dot (0xC2)",
       {adapter("Ethernet", {"10.0.0.2"}), adapter("Ethernet 2", {"10.0.0.3"})},
       {"Ethernet 2 · 10.0.0.3", "Ethernet · 10.0.0.2"}},
      {"link-local, unspecified, loopback and IPv6 addresses skipped",
       {adapter("Wi-Fi", {"169.254.10.10", "fe80::1", "2001:db8::20", "0.0.0.0", "127.0.0.2", "192.168.1.20"})},
       {"Wi-Fi · 192.168.1.20"}},
      {"IPv4-mapped IPv6 counts as IPv4", {adapter("Ethernet", {"::ffff:10.0.0.2"})}, {"Ethernet · 10.0.0.2"}},
      {"duplicate address under the first adapter",
       {adapter("Ethernet", {"10.0.0.2"}), adapter("Wi-Fi", {"192.168.1.20", "::ffff:10.0.0.2"})},
       {"Wi-Fi · 192.168.1.20", "Ethernet · 10.0.0.2"}},
      {"down adapters and unparsable addresses skipped",
       {adapter("Wi-Fi", {"192.168.1.20"}, /*up=*/false), adapter("Ethernet", {"", "10.0.0.256", "10.0.0.2/24"}),
        adapter("Ethernet 3", {"10.0.0.4"})},
       {"Ethernet 3 · 10.0.0.4"}},
      {"addresses of one adapter by their text",
       {adapter("eth0", {"10.0.0.9", "10.0.0.10"})},
       {"eth0 · 10.0.0.10", "eth0 · 10.0.0.9"}},
      {"the system's kind over the name",
       {ofKind(AdapterKind::kVirtual, "virbr0", "192.168.122.1"), ofKind(AdapterKind::kVirtual, "wlan-br", "10.1.0.1"),
        ofKind(AdapterKind::kEthernet, "enp0s31f6", "10.0.0.2"),
        ofKind(AdapterKind::kWireless, "wlp2s0", "192.168.1.20")},
       {"wlp2s0 · 192.168.1.20", "enp0s31f6 · 10.0.0.2", "virbr0 · 192.168.122.1", "wlan-br · 10.1.0.1"}},
      {"the default route's adapter first among equals only",
       {ofKind(AdapterKind::kEthernet, "eno1", "10.0.0.2"),
        ofKind(AdapterKind::kEthernet, "enp0s31f6", "192.168.1.30", /*defaultRoute=*/true),
        ofKind(AdapterKind::kVirtual, "br-3f2a9c", "172.18.0.1"),
        ofKind(AdapterKind::kWireless, "wlp2s0", "192.168.1.20")},
       {"wlp2s0 · 192.168.1.20", "enp0s31f6 · 192.168.1.30", "eno1 · 10.0.0.2", "br-3f2a9c · 172.18.0.1"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(namesOf(networkURLs(test.interfaces, 8080)), test.names) << test.what;
  }
}

TEST(NetworkURLs, BuildsURLAndQRCodeAndJson) {
  const auto networks = networkURLs(std::vector{adapter("Wi-Fi", {"192.168.1.20"})}, 8181);
  // Stops the test here on a wrong count, since the lines below index the first element.
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].url, "http://192.168.1.20:8181/");
  EXPECT_EQ(networks[0].qrCode, qrCodeDataURL("http://192.168.1.20:8181/").value());
  EXPECT_TRUE(networks[0].qrCode.starts_with("data:image/png;base64,iVBORw0KGgo"));
  // Compares the whole text, so the order of the keys counts as well as their values. The kind is
  // empty because the adapter has none set, and the https fields are empty because only an http
  // port was given.
  EXPECT_EQ(nlohmann::ordered_json(networks[0]).dump(),
            R"({"name":"Wi-Fi · 192.168.1.20","kind":"","url":"http://192.168.1.20:8181/","qrCode":")" +
                networks[0].qrCode + R"(","httpsUrl":"","caUrl":"","caQrCode":""})");

  // The kind travels beside the name, for the page to put the name into words.
  const std::pair<AdapterKind, const char*> kinds[] = {
      {AdapterKind::kWireless, "wifi"}, {AdapterKind::kEthernet, "ethernet"}, {AdapterKind::kVirtual, "virtual"}};
  // The adapter's name stays the same for all three kinds, so the text can only come from the
  // kind.
  for (const auto& [kind, text] : kinds) {
    const auto network = networkURLs(std::vector{ofKind(kind, "wlp2s0", "192.168.1.20")}, 8181).at(0);
    EXPECT_EQ(nlohmann::ordered_json(network)["kind"], text);
    EXPECT_EQ(network.kind, kind);
  }
}

TEST(NetworkURLs, AppendsTheEntryPageAndRedrawsItsQRCode) {
  const std::vector interfaces{adapter("Wi-Fi", {"192.168.1.20"}), adapter("Ethernet", {"10.0.0.2"})};
  // With an empty entry page the result must equal the plain list in every field that NetworkURL
  // compares.
  EXPECT_EQ(projectNetworkURLs(interfaces, 8080, ""), networkURLs(interfaces, 8080));

  // The space has to become %20 while the slash stays, and the QR code must hold that encoded
  // form.
  const auto networks = projectNetworkURLs(interfaces, 8080, "pages/a b.html");
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].name, "Wi-Fi · 192.168.1.20");
  EXPECT_EQ(networks[0].url, "http://192.168.1.20:8080/pages/a%20b.html");
  EXPECT_EQ(networks[0].qrCode, qrCodeDataURL(networks[0].url).value());
  EXPECT_EQ(networks[1].url, "http://10.0.0.2:8080/pages/a%20b.html");

  // Too long for any QR code: the URL still names the page, the code opens the site.
  const std::string longPath = std::string(2400, 'p') + ".html";
  // The base URL has 25 characters and the path 2405, so the total of 2430 exceeds the 2331 bytes
  // a code can take at level M.
  const auto longer = projectNetworkURLs(interfaces, 8080, longPath);
  ASSERT_EQ(longer.size(), 2u);
  EXPECT_EQ(longer[0].url, "http://192.168.1.20:8080/" + longPath);
  EXPECT_EQ(longer[0].qrCode, qrCodeDataURL("http://192.168.1.20:8080/").value());
}

// Lower ranks are listed first: 0 for wireless, 1 for wired, 2 for virtual. Names that match
// several groups fix the precedence: "vEthernet (WSL)" contains "Ethernet" yet must rank 2, so
// virtual wins over wired.
TEST(NetworkURLs, RanksAdapterNames) {
  const std::pair<const char*, int> cases[] = {
      {"Wi-Fi", 0},
      {"WLAN 2", 0},
      {"WiFi Virtual Adapter", 0},  // wireless wins over virtual
      {"Ethernet", 1},
      {"eth0", 1},
      {"Local Area Connection", 1},
      {"vEthernet (WSL)", 2},
      {"VMware Network Adapter VMnet8", 2},
      {"OpenVPN TAP", 2},
      {"docker0", 2},
      {"Tailscale", 2},
      {"ZeroTier One", 2},
      {"Npcap Loopback Adapter", 2},
      {"VirtualBox Host-Only Network", 2},
      {"wsl", 2},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(networkRank(name), rank) << name;
}

// Tests both sides of the limit, so a change of error correction level or maximum version would
// show up here.
TEST(NetworkURLs, TextTooLongForAnyQRCodeFails) {
  EXPECT_TRUE(qrCodeDataURL(std::string(2331, 'a')));  // the byte capacity of version 40 at level M
  EXPECT_FALSE(qrCodeDataURL(std::string(2332, 'a')));
}

}  // namespace
}  // namespace tamso
