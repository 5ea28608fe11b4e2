#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace tamso {

// A run time that cannot outlive us: its whole process tree is ended by `stop`, by the
// destructor, or by the tree's owner (see SupervisedProcess) when this process dies. A waiting
// thread notices the end, closes the log the run time wrote to, and marks it ended.
class OwnedProcess {
 public:
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  ~OwnedProcess();

  // Ends every process of the tree; returns at once (see `wait`).
  void stop();
  // Returns once the tree has ended and the log is closed.
  void wait();
  // Whether it has ended; never waits.
  [[nodiscard]] bool ended();
  // The run time's processes, for the platform layer to look into.
  [[nodiscard]] const SupervisedProcess& process() const { return process_; }

 private:
  friend Result<std::unique_ptr<OwnedProcess>> startOwnedProcess(const ProcessCommand& command, UniqueFd log);
  OwnedProcess(SupervisedProcess process, UniqueFd log);

  SupervisedProcess process_;
  std::mutex mu_;
  std::condition_variable endedSignal_;
  bool ended_ = false;
  std::thread waiter_;
};

// Starts `command` with its output going to `log`, which the process then owns. On failure no
// process of it is left and the log is closed.
[[nodiscard]] Result<std::unique_ptr<OwnedProcess>> startOwnedProcess(const ProcessCommand& command, UniqueFd log);

}  // namespace tamso
