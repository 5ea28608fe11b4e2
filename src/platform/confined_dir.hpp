#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// An open folder through which relative names are resolved without ever leaving it.
// A name that would end outside (through "..", an absolute name, or a symbolic link whose
// target is absolute or leads outside) fails with std::errc::cross_device_link, never with
// "does not exist", so callers can tell an escape from a missing file.
class ConfinedDir {
 public:
  enum class Resolver { kKernel, kUserSpace };

  [[nodiscard]] static Result<ConfinedDir> open(const std::filesystem::path& folder);

  // Opens `name` read-only. FIFOs and devices open without blocking; callers check the type.
  [[nodiscard]] Result<UniqueFd> openRead(std::string_view name) const;
  // Attributes of `name`, following links that stay inside.
  [[nodiscard]] Result<EntryInfo> status(std::string_view name) const;
  // Whether `name` resolves inside, without the stat of `status`: the proxy asks on every request.
  [[nodiscard]] Result<void> reach(std::string_view name) const;

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Tests force the user-space walk that stands in for kernels without openat2.
  static void forceResolver(Resolver resolver);

 private:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tamso
