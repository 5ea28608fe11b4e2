#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "preview/network_urls.hpp"
#include "preview/server_manager.hpp"
#include "support/network_namespace.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Set in the copy of this test binary that runs inside the namespace.
constexpr const char* kInsideVariable = "TAMSO_TEST_IN_NETNS";

using test::Namespace;
using test::run;

// What the kernel shows of an adapter's device in /sys/class/net.
enum class Device { kWireless, kWired, kSoftware };

struct Adapter {
  std::string name;
  Device device;
  std::vector<std::string> addresses;
  bool carrier = true;
};

// A laptop on its dock, with Docker, libvirt and WireGuard, in the order its system listed them.
// Each adapter is one end of a veth pair whose other end ("<name>-p") stays in the namespace, so
// no traffic leaves it; an adapter whose peer is down has no carrier.
const std::vector<Adapter>& laptop() {
  static const std::vector<Adapter> adapters{
      {"br-3f2a9c", Device::kSoftware, {"172.18.0.1/16"}},
      {"enp0s31f6", Device::kWired, {"192.168.1.30/24"}},
      {"nocarrier0", Device::kWired, {"10.9.9.9/24"}, /*carrier=*/false},
      {"virbr0", Device::kSoftware, {"192.168.122.1/24"}},
      {"wg0", Device::kSoftware, {"10.8.0.2/24"}},
      {"wlp2s0", Device::kWireless, {"169.254.10.10/16", "192.168.1.20/24"}},
      {"docker0", Device::kSoftware, {"172.17.0.1/16"}},
      {"eno1", Device::kWired, {"10.0.0.2/24"}},
  };
  return adapters;
}

// NetworkManager's metrics: wired before wireless. The route of the adapter without carrier is the
// cheapest, yet leads nowhere.
const struct {
  const char* gateway;
  const char* adapter;
  const char* metric;
} kDefaultRoutes[] = {
    {"192.168.1.1", "wlp2s0", "600"}, {"192.168.1.1", "enp0s31f6", "100"}, {"10.9.9.1", "nocarrier0", "50"}};

// A namespace holds no wireless or PCI hardware: every veth is a device made by software. So the
// copy inside lays out /sys/class/net anew, as the kernel shows each adapter, in a tmpfs that only
// its own mount namespace sees: wired and wireless adapters as device folders, the others as links
// to their real entries in /sys/devices/virtual/net.
void layOutSysfs() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr), 0);
  ASSERT_EQ(::mount("tamso-test", "/sys/class/net", "tmpfs", 0, nullptr), 0);
  for (const Adapter& adapter : laptop()) {
    const fs::path entry = fs::path("/sys/class/net") / adapter.name;
    if (adapter.device == Device::kSoftware) {
      fs::create_directory_symlink("../../devices/virtual/net/" + adapter.name, entry);
      continue;
    }
    fs::create_directory(entry);
    std::ofstream(entry / "type") << "1\n";  // ARPHRD_ETHER
    if (adapter.device == Device::kWireless) fs::create_directory(entry / "wireless");
  }
}

const NetworkInterface* find(const std::vector<NetworkInterface>& interfaces, std::string_view name) {
  auto found = std::ranges::find(interfaces, name, &NetworkInterface::name);
  return found == interfaces.end() ? nullptr : &*found;
}

// The kernel sets a link's operational state a moment after its carrier comes up.
std::vector<NetworkInterface> settledInterfaces() {
  const auto settled = [](const std::vector<NetworkInterface>& interfaces) {
    return std::ranges::all_of(laptop(), [&](const Adapter& adapter) {
      const NetworkInterface* found = find(interfaces, adapter.name);
      return found != nullptr && found->connected == adapter.carrier;
    });
  };
  std::vector<NetworkInterface> interfaces;
  for (int attempt = 0; attempt < 50; ++attempt) {
    interfaces = listNetworkInterfaces().value_or(std::vector<NetworkInterface>{});
    if (settled(interfaces)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return interfaces;
}

// Inside the namespace: the adapters set up below, as the system lists and ranks them.
void checkListing() {
  ASSERT_NO_FATAL_FAILURE(layOutSysfs());
  const std::vector<NetworkInterface> interfaces = settledInterfaces();
  const NetworkInterface* wifi = find(interfaces, "wlp2s0");
  ASSERT_NE(wifi, nullptr);
  EXPECT_TRUE(wifi->connected);
  EXPECT_FALSE(wifi->loopback);
  EXPECT_EQ(wifi->kind, AdapterKind::kWireless);
  for (const InterfaceAddress& address : {InterfaceAddress{"192.168.1.20", 24}, InterfaceAddress{"169.254.10.10", 16},
                                          InterfaceAddress{"fd00::20", 64}}) {
    EXPECT_NE(std::ranges::find(wifi->addresses, address), wifi->addresses.end()) << address.address;
  }
  ASSERT_NE(find(interfaces, "lo"), nullptr);
  EXPECT_TRUE(find(interfaces, "lo")->loopback);
  ASSERT_NE(find(interfaces, "nocarrier0"), nullptr);
  EXPECT_FALSE(find(interfaces, "nocarrier0")->connected);
  std::vector<std::string> viaDefaultRoute;
  for (const NetworkInterface& interface : interfaces) {
    if (interface.defaultRoute) viaDefaultRoute.push_back(interface.name);
  }
  EXPECT_EQ(viaDefaultRoute, std::vector<std::string>{"enp0s31f6"});

  std::vector<std::string> shown;
  for (const auto& network : networkURLs(8080)) {
    shown.push_back(nlohmann::ordered_json(network)["kind"].get<std::string>() + ": " + network.name);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "wifi: wlp2s0 · 192.168.1.20",
                       "ethernet: enp0s31f6 · 192.168.1.30",
                       "ethernet: eno1 · 10.0.0.2",
                       "virtual: br-3f2a9c · 172.18.0.1",
                       "virtual: docker0 · 172.17.0.1",
                       "virtual: virbr0 · 192.168.122.1",
                       "virtual: wg0 · 10.8.0.2",
                   }));
}

// The manager keeps a reference to them.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// Inside the namespace: a phone's https request to a LAN address verifies against the local
// authority alone, and so does one to an address the PC gained while serving, once refreshed.
void checkHttpsOnTheLan() {
  test::TempDir site;
  test::TempDir data;
  site.write("index.html", "home");
  ServerManagerSetup setup;
  setup.firstPort = 8080;
  setup.lastPort = 8180;
  setup.tlsFolder = data.path() / "tls";
  ServerManager manager(catalogs(), setup);
  manager.setHttps(true);
  auto started = manager.Start(site.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  ASSERT_NE(started.value.httpsPort, 0);
  const auto fetch = [&](const std::string& address) {
    return test::runTool({"curl", "--silent", "--show-error", "--max-time", "5", "--cacert",
                          (data.path() / "tls" / "local-ca.crt").string(),
                          "https://" + address + ":" + std::to_string(started.value.httpsPort) + "/"});
  };
  for (const char* address : {"192.168.1.20", "10.0.0.2", "172.17.0.1"}) {
    EXPECT_EQ(fetch(address).output, "home") << address;
  }
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.50.5/24", "dev", "wlp2s0"}), 0);
  EXPECT_NE(fetch("192.168.50.5").exitCode, 0) << "an address the certificate does not name";
  manager.RefreshNetworks();
  // The Host check learns of new addresses at most every two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(fetch("192.168.50.5").output, "home");

  // A public address gained after the authority was made is one it may not vouch for: that
  // network keeps plain http, with no https twin a phone would refuse.
  ASSERT_EQ(run({"ip", "addr", "add", "203.0.113.5/24", "dev", "wlp2s0"}), 0);
  ServerState refreshed = manager.RefreshNetworks();
  ASSERT_TRUE(std::ranges::any_of(
      refreshed.networks, [](const NetworkURL& network) { return network.url.starts_with("http://203.0.113.5:"); }));
  for (const NetworkURL& network : refreshed.networks) {
    bool outside = network.url.starts_with("http://203.0.113.5:");
    EXPECT_EQ(network.httpsUrl.empty(), outside) << network.url;
    EXPECT_EQ(network.caUrl.empty(), outside) << network.url;
  }
}

// Inside the namespace: an address the PC gains while serving is named by a renewed certificate
// on the TLS side's own check, with nobody pressing "refresh networks".
void checkRenewalOnItsOwn() {
  test::TempDir site;
  test::TempDir data;
  site.write("index.html", "home");
  ServerManagerSetup setup;
  setup.tlsFolder = data.path() / "tls";
  setup.renewalCheck = std::chrono::milliseconds(200);
  ServerManager manager(catalogs(), setup);
  manager.setHttps(true);
  auto started = manager.Start(site.path().native());
  ASSERT_FALSE(started.error) << started.error->text();
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.60.5/24", "dev", "eno1"}), 0);
  test::ToolRun fetched;
  for (int attempt = 0; attempt < 50 && fetched.output != "home"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fetched = test::runTool({"curl", "--silent", "--show-error", "--max-time", "5", "--cacert",
                             (data.path() / "tls" / "local-ca.crt").string(),
                             "https://192.168.60.5:" + std::to_string(started.value.httpsPort) + "/"});
  }
  EXPECT_EQ(fetched.output, "home");
}

// Lays out the laptop's adapters in a namespace of our own and runs the current test inside it.
void runInLaptopNamespace() {
  Namespace space;
  TAMSO_REQUIRE_NAMESPACE(space);
  for (const Adapter& adapter : laptop()) {
    const std::string peer = adapter.name + "-p";
    ASSERT_TRUE(space.ip({"link", "add", adapter.name, "type", "veth", "peer", "name", peer})) << adapter.name;
    for (const auto& address : adapter.addresses) {
      ASSERT_TRUE(space.ip({"addr", "add", address, "dev", adapter.name})) << address;
    }
    ASSERT_TRUE(space.ip({"link", "set", adapter.name, "up"})) << adapter.name;
    if (adapter.carrier) {
      ASSERT_TRUE(space.ip({"link", "set", peer, "up"})) << peer;
    }
  }
  ASSERT_TRUE(space.ip({"-6", "addr", "add", "fd00::20/64", "dev", "wlp2s0", "nodad"}));
  ASSERT_TRUE(space.ip({"link", "set", "lo", "up"}));
  for (const auto& route : kDefaultRoutes) {
    ASSERT_TRUE(
        space.ip({"route", "add", "default", "via", route.gateway, "dev", route.adapter, "metric", route.metric}))
        << route.adapter;
  }

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  EXPECT_EQ(run({"ip", "netns", "exec", space.name(), "env", std::string(kInsideVariable) + "=1",
                 std::filesystem::read_symlink("/proc/self/exe").string(), filter}),
            0);
}

TEST(NetworkNamespace, RanksTheAdaptersOfALaptop) {
  if (std::getenv(kInsideVariable) != nullptr) return checkListing();
  runInLaptopNamespace();
}

TEST(NetworkNamespace, HttpsOnTheLanIsTrustedAndFollowsNewAddresses) {
  if (std::getenv(kInsideVariable) != nullptr) return checkHttpsOnTheLan();
  runInLaptopNamespace();
}

TEST(NetworkNamespace, HttpsFollowsAGainedAddressWithoutARefresh) {
  if (std::getenv(kInsideVariable) != nullptr) return checkRenewalOnItsOwn();
  runInLaptopNamespace();
}

}  // namespace
}  // namespace tamso
