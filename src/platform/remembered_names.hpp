#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/confined_dir.hpp"

namespace tamso {

// Names lately resolved inside one ConfinedDir, remembered for a moment with what the caller
// keeps for them (an open file, or nothing), so that a name asked for again costs one look
// (`ConfinedDir::confirm`) instead of a confined resolution: for a small answer those system
// calls were the largest cost. A remembered name serves only while it still names the very entry
// that was resolved confined, so a link swapped in for it, or for a folder on its way, is
// resolved anew, and refused, at the next request. What no identity shows (a file moved out of
// the folder and linked back in) lasts at most `kHold`. Safe to use from any thread.
template <typename Kept = std::monostate>
class RememberedNames {
 public:
  // How long a name is remembered. A remembered open file that was deleted keeps its disk space
  // until `forgetExpired` runs after that.
  static constexpr auto kHold = std::chrono::seconds(2);
  static constexpr size_t kCapacity = 64;

  struct Found {
    EntryInfo info;  // as it is now
    Kept kept;
  };

  // What `name` was remembered with, if it still names the entry it named then.
  std::optional<Found> find(const ConfinedDir& root, std::string_view name) {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto found = entries_.find(name);
      if (found == entries_.end()) return std::nullopt;
      if (Clock::now() - found->second.since > kHold) {
        entries_.erase(found);
        return std::nullopt;
      }
      entry = found->second;
    }
    auto now = root.confirm(name, entry->info);
    if (!now) {
      forget(name);
      return std::nullopt;
    }
    return Found{*now, std::move(entry->kept)};
  }

  // Remembers that `name` resolved, confined, to the entry `info` describes.
  void remember(std::string_view name, const EntryInfo& info, Kept kept) {
    if (!ConfinedDir::confirms()) return;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity) dropExpired();
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_.insert_or_assign(std::string(name), Entry{info, std::move(kept), Clock::now()});
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  void forgetExpired() {
    std::lock_guard lock(mu_);
    dropExpired();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    EntryInfo info;  // as the confined resolution found it
    Kept kept;
    Clock::time_point since;
  };
  // Lets a name be looked up without copying it into a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  void forget(std::string_view name) {
    std::lock_guard lock(mu_);
    if (auto found = entries_.find(name); found != entries_.end()) entries_.erase(found);
  }
  void dropExpired() {
    auto now = Clock::now();
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.since > kHold; });
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
};

}  // namespace tamso
