/*
 * Builds a small imitation of sysfs for each row of a table and checks which kind adapterKind
 * finds in it. The evidence is of three sorts: where the adapter's link leads, what lies in its
 * device folder, and its name. The first table mixes them; the second keeps an ordinary Ethernet
 * device and varies the name alone.
 */
#include "platform/adapter_kind_linux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Where sysfs's class/net/<name> links to: the folder of the adapter's device, or for an adapter
// made by software a folder in devices/virtual/net; or nothing at all, as without sysfs.
enum class Entry { kNone, kDevice, kSoftware };

struct Case {
  const char* name;
  Entry entry;
  std::vector<std::pair<std::string, std::string>> files;  // a file without content is a folder
  AdapterKind kind;
};

// Leaves test.kind unread, so a caller may leave it empty. The temporary tree lives until
// adapterKind has returned.
AdapterKind kindIn(const Case& test) {
  const test::TempDir sysfs;
  sysfs.makeDir("class/net");
  if (test.entry != Entry::kNone) {
    const std::string device =
        (test.entry == Entry::kSoftware ? "devices/virtual/net/" : "devices/pci0000:00/0000:00:1f.6/net/") +
        std::string(test.name);
    sysfs.makeDir(device);
    for (const auto& [file, content] : test.files) {
      if (content.empty())
        sysfs.makeDir(device + "/" + file);
      else
        sysfs.write(device + "/" + file, content);
    }
    // A relative link is resolved from the folder that holds it, so "../../" climbs from class/net
    // to the top of the tree, as in the real sysfs.
    fs::create_directory_symlink("../../" + device, sysfs.path() / "class/net" / test.name);
  }
  return adapterKind(sysfs.path() / "class/net", test.name);
}

TEST(AdapterKind, ReadsSysfsAndNames) {
  // The line end belongs to the content, as sysfs ends its values with one.
  const std::pair<std::string, std::string> ethernet{"type", "1\n"};
  const Case cases[] = {
      {"wlp2s0", Entry::kDevice, {ethernet, {"wireless", ""}}, AdapterKind::kWireless},
      {"wlan0", Entry::kDevice, {ethernet, {"phy80211", ""}}, AdapterKind::kWireless},
      {"enp0s31f6", Entry::kDevice, {ethernet}, AdapterKind::kEthernet},
      {"lan0", Entry::kSoftware, {ethernet}, AdapterKind::kVirtual},
      {"lan1", Entry::kDevice, {ethernet, {"bridge", ""}}, AdapterKind::kVirtual},
      {"lan2", Entry::kDevice, {ethernet, {"tun_flags", "0x1002\n"}}, AdapterKind::kVirtual},
      {"wwan0", Entry::kDevice, {{"type", "519\n"}}, AdapterKind::kUnknown},  // a cellular modem (raw IP)
      {"eth0", Entry::kNone, {}, AdapterKind::kUnknown},
      {"docker0", Entry::kNone, {}, AdapterKind::kVirtual},
  };
  for (const Case& test : cases) EXPECT_EQ(kindIn(test), test.kind) << test.name;

  // The device folder is the one that makes "enp0s31f6" Ethernet above, so the name has to
  // outweigh it for these to be virtual.
  for (const char* name : {"docker0", "br-3f2a9c", "virbr0", "veth1a2b3c", "vboxnet0", "vmnet8", "lxcbr0", "wg0",
                           "tun0", "tap0", "ztabcdefgh", "tailscale0"}) {
    EXPECT_EQ(kindIn({name, Entry::kDevice, {ethernet}, {}}), AdapterKind::kVirtual) << name;
  }
}

}  // namespace
}  // namespace tamso
