#pragma once

#include <chrono>
#include <filesystem>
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
  // read or write, which are checked as that account before the program starts.
  std::optional<RunAccount> account;
  std::vector<std::filesystem::path> readable;
  std::vector<std::filesystem::path> writable;
};

// A run time under its supervisor (tamso-supervisor), which ends the run time's whole process
// tree when told to or when `control` closes, including when this process dies.
struct SupervisedProcess {
  int supervisor = -1;  // process ids
  int runtime = -1;     // the run time's first process, whose id names its process group
  UniqueFd control;
};

// What a system tool said: its exit status and its standard output and error, interleaved.
struct ToolOutput {
  int exitCode = -1;
  std::string text;
};

// Runs `arguments` (the program, found on PATH or else in /usr/sbin and /sbin, then its
// arguments) without a shell, its input empty and its messages in English (LC_ALL=C), and waits
// at most `limit` before killing it and the processes it started. A program that is not
// installed fails with "error.toolMissing", one that ran out of time with "error.toolTimeout";
// at most 1 MiB of its output is kept, so a chatty tool cannot fill memory.
[[nodiscard]] Result<ToolOutput> runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// This process's environment, as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environmentEntries();

// The supervisor program: beside the running executable, else where the build put it.
[[nodiscard]] std::filesystem::path supervisorProgram();

// Starts a supervisor that waits for the next `startSupervised`, unless one already waits, so
// that the start pays only for the run time's own program. A supervisor left waiting ends with
// this process.
void prepareSupervisor();

// Starts `command` under the supervisor and returns once the run time's program runs. On
// failure nothing of it is left running; a folder its account cannot use fails with
// "error.runtimeAccess: <folder>".
[[nodiscard]] Result<SupervisedProcess> startSupervised(const ProcessCommand& command);

// Asks the supervisor to end the tree; it exits once every process of it has ended.
void stopSupervised(const SupervisedProcess& process);

// Waits until the supervisor has exited (never call twice for one process). A supervisor that
// was killed could not end the tree, so what is left of the run time's process group is
// ended here.
void waitSupervised(const SupervisedProcess& process);

}  // namespace tamso
