#pragma once

namespace tamso {

// What the supervisor answers on its control socket once, when the run time has started or
// could not: the one piece of the protocol both sides compile.
struct StartReport {
  // The run time's account could not use the folder at `value` among those given to check
  // (readable ones first, then writable ones).
  static constexpr int kNoAccess = -1;

  int status = 0;  // 0 once the program runs, kNoAccess, or the errno of a failed start
  int value = 0;   // with status 0: the run time's process id, which is also its process group
};

}  // namespace tamso
