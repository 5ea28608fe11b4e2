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
  // Whether `name` resolves inside, without the stat of `status`.
  [[nodiscard]] Result<void> reach(std::string_view name) const;
  // The attributes of `name` now, if it still names the entry `known` that `status` or
  // `openRead` found (the same device and inode): one look in place of a confined resolution.
  // The look follows links on the way wherever they lead, which is sound only because an
  // entry that matches was reached confined before; a link as the last step never matches.
  // Fails, with std::errc::function_not_supported, where no look is this cheap.
  [[nodiscard]] Result<EntryInfo> confirm(std::string_view name, const EntryInfo& known) const;
  // Whether `confirm` can succeed on this system.
  [[nodiscard]] static bool confirms();

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Tests force the user-space walk that stands in for kernels without openat2.
  static void forceResolver(Resolver resolver);

 private:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tamso
