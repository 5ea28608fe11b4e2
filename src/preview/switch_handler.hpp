#pragma once

#include <memory>
#include <shared_mutex>

#include "http/handler.hpp"

namespace tamso {

using http::ManagedHandler;

// The one handler of a listening server: forwards each request to the project currently
// served and lets that project be replaced or removed while the port stays open.
class SwitchHandler final : public http::Handler {
 public:
  explicit SwitchHandler(std::shared_ptr<ManagedHandler> active = nullptr) : active_(std::move(active)) {}

  boost::asio::awaitable<void> serve(http::Exchange& exchange) override;
  // Installs `handler` (which may be null), then closes the previous one. New requests reach
  // the new handler at once; returns only after the old one's close has returned.
  void replace(std::shared_ptr<ManagedHandler> handler);
  void close() { replace(nullptr); }
  // The handler that receives requests now.
  [[nodiscard]] std::shared_ptr<ManagedHandler> active();

 private:
  std::shared_mutex mu_;
  std::shared_ptr<ManagedHandler> active_;
};

}  // namespace tamso
