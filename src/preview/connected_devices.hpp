#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "preview/host_check.hpp"

namespace tamso {

// A browser and the system it runs on as people name them ("Safari", "iPhone"); either is
// empty when the User-Agent does not tell.
struct BrowserName {
  std::string browser;
  std::string system;

  friend bool operator==(const BrowserName&, const BrowserName&) = default;
};

[[nodiscard]] BrowserName browserName(std::string_view userAgent);

// A device other than this PC that opened the preview while the server listened.
struct ConnectedDevice {
  std::string address;
  std::string browser;  // as `browserName` tells it from the latest request
  std::string system;
  int64_t firstSeen = 0;  // Unix time in milliseconds
  int64_t lastSeen = 0;
  uint64_t requests = 0;
  uint64_t errors = 0;  // answered with a 4xx or 5xx status
  int lastErrorStatus = 0;
  std::string lastErrorPath;  // the path of that request, without its query

  friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// Keys "address", "browser", "system", "firstSeen", "lastSeen", "requests", "errors",
// "lastErrorStatus", "lastErrorPath" in this order.
void to_json(nlohmann::ordered_json& json, const ConnectedDevice& device);

// What one request from another machine was and how it was answered.
struct DeviceRequest {
  std::string_view address;
  std::string_view userAgent;
  std::string_view path;
  int status = 0;
  int64_t at = 0;  // Unix time in milliseconds
};

// The devices of one listening session, in memory only: a phone's address is nothing to keep.
// Bounded, so that a network full of clients costs no more than kLimit rows.
class DeviceLog {
 public:
  static constexpr size_t kLimit = 32;

  void record(const DeviceRequest& request);
  // The most recently seen first.
  [[nodiscard]] std::vector<ConnectedDevice> devices() const;
  // Rises with every record, so that a reader copies the list only when it changed.
  [[nodiscard]] uint64_t changes() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<ConnectedDevice> devices_;
  uint64_t changes_ = 0;
};

// Passes every request on to the Host check, then records in `log` those that came from
// another machine, with the status they were answered with. Requests over loopback, or from one
// of this PC's own addresses (its browser opening the LAN address, the phone check's own
// request), are this PC's and not a device's; the Host check knows those addresses.
class DeviceTracker final : public http::Handler {
 public:
  DeviceTracker(HostCheck& next, DeviceLog& log) : next_(next), log_(log) {}

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;

 private:
  HostCheck& next_;
  DeviceLog& log_;
};

}  // namespace tamso
