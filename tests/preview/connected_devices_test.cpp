/*
 * Covers how requests become a list of connected devices. User agent strings are turned into a
 * browser and a system name, and a log folds single requests into one entry per address, newest
 * sighting first. The log test builds on itself: its later steps expect the entries recorded
 * before them to be pushed out.
 */
#include "preview/connected_devices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamso {
namespace {

TEST(BrowserName, NamesTheBrowserAndSystemOfCommonPhonesAndPcs) {
  // Agents name other browsers besides their own, so the more particular token has to win. The
  // Edge string for Windows also holds Chrome and Safari, the iPad one says "like Mac OS X", and
  // the Android ones with Chrome say Linux. An unknown agent gives two empty names instead of a
  // guess.
  const std::pair<const char*, BrowserName> cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.4 Mobile/15E148 Safari/604.1",
       {"Safari", "iPhone"}},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/124.0.6367.88 Mobile/15E148 Safari/604.1",
       {"Chrome", "iPhone"}},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
       "Safari/537.36",
       {"Chrome", "Android"}},
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 "
       "Chrome/121.0.0.0 Mobile Safari/537.36",
       {"Samsung Internet", "Android"}},
      {"Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0", {"Firefox", "Android"}},
      {"Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) EdgiOS/124.0 "
       "Mobile/15E148 Safari/605.1.15",
       {"Edge", "iPad"}},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 Edg/124.0.0.0",
       {"Edge", "Windows"}},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
       "Safari/605.1.15",
       {"Safari", "macOS"}},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 OPR/109.0.0.0",
       {"Opera", "ChromeOS"}},
      {"curl/7.88.1", {"curl", ""}},
      {"", {"", ""}},
      {"SomethingElse/1.0", {"", ""}},
  };
  for (const auto& [agent, expected] : cases) EXPECT_EQ(browserName(agent), expected) << agent;
}

TEST(DeviceLog, CountsPerAddressAndKeepsOnlyTheLatestDevices) {
  DeviceLog log;
  EXPECT_EQ(log.changes(), 0u);
  log.record({.address = "192.168.1.40", .userAgent = "curl/8", .path = "/", .status = 200, .at = 1000});
  log.record({.address = "192.168.1.40", .userAgent = "curl/8", .path = "/app.js", .status = 404, .at = 3000});
  log.record({.address = "192.168.1.40", .userAgent = "curl/8", .path = "/", .status = 304, .at = 2000});
  // The missing icon counts as a request but not as an error: this device ends with four requests
  // and one error, and its last error path stays /app.js.
  log.record({.address = "192.168.1.40", .userAgent = "curl/8", .path = "/favicon.ico", .status = 404, .at = 2000});
  log.record({.address = "192.168.1.41", .userAgent = "", .path = "/x", .status = 502, .at = 2500});
  // The counter moves with every record, not just with new devices: five records, two devices.
  EXPECT_EQ(log.changes(), 5u);
  auto devices = log.devices();
  ASSERT_EQ(devices.size(), 2u);
  // This device comes first because its last sighting, 3000, is later than the other's 2500.
  EXPECT_EQ(devices[0], (ConnectedDevice{.address = "192.168.1.40",
                                         .browser = "curl",
                                         .firstSeen = 1000,
                                         .lastSeen = 3000,
                                         .requests = 4,
                                         .errors = 1,
                                         .lastErrorStatus = 404,
                                         .lastErrorPath = "/app.js"}))
      << "an answer that arrives late never moves the last sighting back; a missing site icon is no failure";
  // The text is compared whole, so the order of the fields is fixed as well as their values.
  EXPECT_EQ(nlohmann::ordered_json(devices[1]).dump(),
            R"({"address":"192.168.1.41","browser":"","system":"","firstSeen":2500,"lastSeen":2500,"requests":1,)"
            R"("errors":1,"lastErrorStatus":502,"lastErrorPath":"/x"})");

  // These sightings run from 10000 to 10039, later than both earlier devices, which therefore drop
  // out. The last entry left ends in 8, so 39 down to 8 remain, which makes the limit 32.
  for (int i = 0; i < 40; ++i) {
    std::string address = "10.0.0." + std::to_string(i);
    log.record({.address = address, .status = 200, .at = 10000 + i});
  }
  devices = log.devices();
  ASSERT_EQ(devices.size(), DeviceLog::kLimit);
  EXPECT_EQ(devices.front().address, "10.0.0.39");
  EXPECT_EQ(devices.back().address, "10.0.0.8") << "the devices seen longest ago make room";
}

}  // namespace
}  // namespace tamso
