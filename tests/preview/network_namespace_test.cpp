#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "preview/network_urls.hpp"

extern char** environ;

namespace tamso {
namespace {

// Set in the copy of this test binary that runs inside the namespace.
constexpr const char* kInsideVariable = "TAMSO_TEST_IN_NETNS";

// Runs a program with its output going to the test's; its exit status, or -1.
int run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A network namespace of our own (which needs root), deleted with its interfaces at scope exit.
class Namespace {
 public:
  Namespace() : created_(run({"ip", "netns", "add", name_}) == 0) {}
  ~Namespace() {
    if (created_) run({"ip", "netns", "del", name_});
  }
  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Kernels without the dummy module still have bridges, which serve as well for a listing.
  [[nodiscard]] bool addAdapter(const std::string& adapter) const {
    return ip({"link", "add", "name", adapter, "type", "dummy"}) ||
           ip({"link", "add", "name", adapter, "type", "bridge"});
  }
  [[nodiscard]] bool ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"ip", "-n", name_});
    return run(std::move(arguments)) == 0;
  }

 private:
  std::string name_ = "tamso-test-" + std::to_string(getpid());
  bool created_;
};

const NetworkInterface* find(const std::vector<NetworkInterface>& interfaces, std::string_view name) {
  auto found = std::ranges::find(interfaces, name, &NetworkInterface::name);
  return found == interfaces.end() ? nullptr : &*found;
}

// Inside the namespace: the adapters set up below, as the system lists them.
void checkListing() {
  auto interfaces = listNetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().text;
  const NetworkInterface* wifi = find(*interfaces, "Wi-Fi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_TRUE(wifi->up);
  EXPECT_FALSE(wifi->loopback);
  for (const InterfaceAddress& address : {InterfaceAddress{"192.168.1.20", 24}, InterfaceAddress{"169.254.10.10", 16},
                                          InterfaceAddress{"fd00::20", 64}}) {
    EXPECT_NE(std::ranges::find(wifi->addresses, address), wifi->addresses.end()) << address.address;
  }
  ASSERT_NE(find(*interfaces, "lo"), nullptr);
  EXPECT_TRUE(find(*interfaces, "lo")->loopback);
  ASSERT_NE(find(*interfaces, "down0"), nullptr);
  EXPECT_FALSE(find(*interfaces, "down0")->up);

  std::vector<std::string> names;
  for (const auto& network : networkURLs(8080)) names.push_back(network.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Wi-Fi · 192.168.1.20", "Ethernet · 10.0.0.2", "Ethernet2 · 10.0.0.3",
                                             "vEthernet(WSL) · 172.20.0.1"}));
}

// Linux refuses blanks in interface names, so "Ethernet 2" and "vEthernet (WSL)" lose theirs (and
// "Ethernet2" sorts after "Ethernet · ", the blank being the smaller byte).
TEST(NetworkNamespace, ListsTheAdaptersOfARealSystem) {
  if (std::getenv(kInsideVariable) != nullptr) return checkListing();

  Namespace space;
  if (!space.created()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "cannot create a network namespace";
    }
    GTEST_SKIP() << "cannot create a network namespace here (needs root and iproute2)";
  }
  const struct {
    std::string adapter;
    std::vector<std::string> addresses;
    bool up = true;
  } adapters[] = {
      {"vEthernet(WSL)", {"172.20.0.1/20"}},
      {"Ethernet", {"10.0.0.2/24"}},
      {"Wi-Fi", {"169.254.10.10/16", "192.168.1.20/24"}},
      {"Ethernet2", {"10.0.0.3/24"}},
      {"down0", {"10.9.9.9/24"}, false},
  };
  for (const auto& [adapter, addresses, up] : adapters) {
    ASSERT_TRUE(space.addAdapter(adapter)) << adapter;
    for (const auto& address : addresses) {
      ASSERT_TRUE(space.ip({"addr", "add", address, "dev", adapter})) << address;
    }
    if (up) {
      ASSERT_TRUE(space.ip({"link", "set", adapter, "up"})) << adapter;
    }
  }
  ASSERT_TRUE(space.ip({"-6", "addr", "add", "fd00::20/64", "dev", "Wi-Fi", "nodad"}));
  ASSERT_TRUE(space.ip({"link", "set", "lo", "up"}));

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  EXPECT_EQ(run({"ip", "netns", "exec", space.name(), "env", std::string(kInsideVariable) + "=1",
                 std::filesystem::read_symlink("/proc/self/exe").string(), filter}),
            0);
}

}  // namespace
}  // namespace tamso
