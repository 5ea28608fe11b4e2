/*
 * Runs a supervised process with a dedicated thread that waits for its end, closes the log, then
 * sets the flag that `wait` and `ended` read under the mutex.
 */
#include "backend/owned_process.hpp"

namespace tamso {

OwnedProcess::OwnedProcess(SupervisedProcess process, UniqueFd log) : process_(std::move(process)) {
  waiter_ = std::thread([this, log = std::move(log)]() mutable {
    waitSupervised(process_);
    // Closed before the flag is set, so whoever returns from `wait` finds the log closed.
    log.reset();
    std::lock_guard lock(mu_);
    ended_ = true;
    endedSignal_.notify_all();
  });
}

OwnedProcess::~OwnedProcess() {
  // Without this, the join would last until the tree ended by itself.
  stop();
  waiter_.join();
}

void OwnedProcess::stop() { stopSupervised(process_); }

void OwnedProcess::wait() {
  std::unique_lock lock(mu_);
  endedSignal_.wait(lock, [this] { return ended_; });
}

bool OwnedProcess::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

Result<std::unique_ptr<OwnedProcess>> startOwnedProcess(const ProcessCommand& command, UniqueFd log) {
  ProcessCommand withLog = command;
  withLog.output = log.get();
  auto process = startSupervised(withLog);
  if (!process) return std::unexpected(process.error());
  return std::unique_ptr<OwnedProcess>(new OwnedProcess(std::move(*process), std::move(log)));
}

}  // namespace tamso
