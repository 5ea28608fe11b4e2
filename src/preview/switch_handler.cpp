#include "preview/switch_handler.hpp"

#include <mutex>

#include "http/content.hpp"

namespace tamso {

boost::asio::awaitable<void> SwitchHandler::serve(http::Exchange& exchange) {
  std::shared_ptr<ManagedHandler> active = this->active();
  // The same text in every language: nothing is served, so there is no project to speak for.
  if (!active) co_return co_await http::plainTextError(exchange, http::Status::service_unavailable, "Stopped");
  co_await active->serve(exchange);
}

std::shared_ptr<ManagedHandler> SwitchHandler::active() {
  std::shared_lock lock(mu_);
  return active_;
}

void SwitchHandler::replace(std::shared_ptr<ManagedHandler> handler) {
  std::shared_ptr<ManagedHandler> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(active_, std::move(handler));
  }
  if (previous) previous->close();
}

}  // namespace tamso
