#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

// A program to start: arguments are passed one by one, never through a shell.
struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path workingFolder;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  int output = -1;                       // receives standard output and standard error
  // The account to run as (this process must be privileged), and folders it must be able to
  // read or write, which are checked as that account before the program starts. Linux only: on
  // Windows run times run as the user, with the access the application itself has, so the
  // folders are not checked and a command that names an account is refused.
  std::optional<RunAccount> account;
  std::vector<std::filesystem::path> readable;
  std::vector<std::filesystem::path> writable;
};

#ifdef _WIN32
// A system handle (HANDLE), closed once; the type stays opaque so this header needs no
// <windows.h>.
struct HandleCloser {
  void operator()(void* handle) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
#endif

// A run time and what owns its whole process tree: that owner ends the tree when told to or when
// this process lets go of it, including when this process dies.
struct SupervisedProcess {
  int runtime = -1;  // the id of the run time's first process
#ifdef _WIN32
  // A job object that kills its processes when its last handle closes, and the completion port
  // that hears when it has none left.
  UniqueHandle job;
  UniqueHandle jobEvents;
#else
  // Linux has no such object: a supervisor (tamso-supervisor) stands in for it, listening on
  // `control`. The run time leads a process group of its own, which `runtime` names too.
  int supervisor = -1;
  UniqueFd control;
#endif
};

// What a system tool said: its exit status and its standard output and error, interleaved.
struct ToolOutput {
  int exitCode = -1;
  std::string text;
};

// Runs `arguments` (the program, found on PATH or else in the system's tool folders: /usr/sbin
// and /sbin, or Windows' system folder; TAMSO_SYSTEM_TOOLS names others instead) without a
// shell, its input empty (on Linux its messages in English: LC_ALL=C), and waits at most `limit`
// before killing it and the processes it started. A program that is not installed fails with
// "error.toolMissing", one that ran out of time with "error.toolTimeout"; at most 1 MiB of its
// output is kept, so a chatty tool cannot fill memory.
[[nodiscard]] Result<ToolOutput> runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// This process's environment, as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environmentEntries();

// The supervisor program (Linux): beside the running executable, else where the build put it.
// Windows needs none and has none: empty.
[[nodiscard]] std::filesystem::path supervisorProgram();

// Starts a supervisor that waits for the next `startSupervised`, unless one already waits, so
// that the start pays only for the run time's own program. A supervisor left waiting ends with
// this process. Does nothing on Windows, where a job object is made with each run time.
void prepareSupervisor();

// Starts `command` under its owner and returns once the run time's program runs. On failure
// nothing of it is left running; a folder its account cannot use fails with
// "error.runtimeAccess: <folder>".
[[nodiscard]] Result<SupervisedProcess> startSupervised(const ProcessCommand& command);

// Orders the owner to end the tree; returns at once.
void stopSupervised(const SupervisedProcess& process);

// Waits until every process of the tree has ended (never call twice for one process). On
// Linux, a supervisor that was killed could not end the tree, so what is left of the run time's
// process group is ended here.
void waitSupervised(const SupervisedProcess& process);

}  // namespace tamso
