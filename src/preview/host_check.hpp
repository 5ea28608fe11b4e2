#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/handler.hpp"
#include "preview/published.hpp"

namespace tamso {

// Names and addresses (lower case, IPv6 without brackets) under which this PC is reached.
using HostNames = std::unordered_set<std::string>;

// This PC's current interface addresses, its host name and "<host name>.local".
[[nodiscard]] HostNames systemHostNames();

// Passes on only requests addressed to this PC: "localhost" (and names under ".localhost"),
// loopback addresses and the names of `systemHostNames`, each with any port. Anything else
// may come from a web page that rebound its own name to this PC to read or drive the preview
// (DNS rebinding), and is answered 421. The names are read once and again, at most every two
// seconds, when a request names one that is not known: a request costs no system call.
class HostCheck final : public http::Handler {
 public:
  using Lister = std::function<HostNames()>;
  explicit HostCheck(http::Handler& next, Lister lister = systemHostNames);

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  [[nodiscard]] bool allowed(std::string_view host);

 private:
  bool known(std::string_view name) const;

  http::Handler& next_;
  Lister lister_;
  Published<HostNames> names_;
  std::atomic<std::chrono::steady_clock::rep> listedAt_;
};

}  // namespace tamso
