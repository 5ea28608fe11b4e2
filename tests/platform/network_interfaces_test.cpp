#include "platform/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamso {
namespace {

// Every machine has a loopback adapter with 127.0.0.1; the rest depends on the machine, so only
// what holds everywhere is checked: names given, one default route at most, prefixes in range.
TEST(NetworkInterfaces, ListsTheLoopbackAdapterAndAtMostOneDefaultRoute) {
  auto interfaces = listNetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().text();
  auto loopback = std::ranges::find_if(*interfaces, [](const NetworkInterface& adapter) {
    return adapter.loopback && std::ranges::any_of(adapter.addresses, [](const InterfaceAddress& address) {
             return address == InterfaceAddress{"127.0.0.1", 8};
           });
  });
  EXPECT_NE(loopback, interfaces->end());
  EXPECT_LE(std::ranges::count_if(*interfaces, &NetworkInterface::defaultRoute), 1);
  for (const NetworkInterface& adapter : *interfaces) {
    EXPECT_FALSE(adapter.name.empty());
    for (const InterfaceAddress& address : adapter.addresses) {
      bool ipv6 = address.address.find(':') != std::string::npos;
      EXPECT_LE(address.prefixLength, ipv6 ? 128 : 32) << address.address;
    }
  }
  EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace tamso
