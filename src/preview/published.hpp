#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tamso {

// A value that request threads read while another thread now and then replaces it. A mutex and
// not std::atomic<std::shared_ptr>: GCC 12's load lets go of its internal lock without ordering,
// so a replacement may race with a read that came before it.
template <class Value>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<const Value> value) : value_(std::move(value)) {}

  [[nodiscard]] std::shared_ptr<const Value> load() const {
    std::scoped_lock lock(mutex_);
    return value_;
  }

  // The old value is let go outside the lock: its destructor may be long.
  void store(std::shared_ptr<const Value> value) {
    {
      std::scoped_lock lock(mutex_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Value> value_;
};

}  // namespace tamso
