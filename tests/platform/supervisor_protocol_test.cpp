// The supervisor and its control protocol: a command handed to a waiting supervisor starts the
// run time where and with what it says, a failed start says why, and either order (a message,
// or the end of the stream) ends the run time's tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/supervisor_protocol.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tamso {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

struct Started {
  test::TempDir dir;
  Result<SupervisedProcess> process;
};

// A command whose output goes to "output" in a new temporary folder, which is also where it runs.
void start(Started& started, ProcessCommand command) {
  UniqueFd output(::open((started.dir.path() / "output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  command.workingFolder = started.dir.path();
  command.output = output.get();
  started.process = startSupervised(command);
}

TEST(SupervisorProtocol, RunsTheCommandWhereItSaysAndEndsItsTreeOnEitherOrder) {
  for (bool byMessage : {true, false}) {
    Started started;
    start(started, {.program = "/bin/sh",
                    .arguments = {"-c", "pwd; echo \"$MARK\"; exec sleep 30"},
                    .environment = {"MARK=from the command"}});
    ASSERT_TRUE(started.process) << started.process.error().text();
    pid_t runtime = started.process->runtime;
    EXPECT_EQ(::getpgid(runtime), runtime) << "the run time leads a process group of its own";
    std::string expected = started.dir.path().string() + "\nfrom the command\n";
    for (int wait = 0; wait < 200 && readAll(started.dir.path() / "output") != expected; ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(readAll(started.dir.path() / "output"), expected);
    if (byMessage) {
      stopSupervised(*started.process);
    } else {
      started.process->control.reset();  // as when the application dies
    }
    waitSupervised(*started.process);
    EXPECT_FALSE(alive(runtime));
  }
}

TEST(SupervisorProtocol, ReportsWhyTheRunTimeCouldNotStart) {
  Started missing;
  start(missing, {.program = "/nonexistent/program"});
  ASSERT_FALSE(missing.process);
  EXPECT_EQ(missing.process.error().cause, std::errc::no_such_file_or_directory);

  // The folders are checked in order, readable ones first: the second one fails here.
  Started refused;
  ProcessCommand checked{.program = "/bin/true"};
  checked.readable = {refused.dir.path()};
  checked.writable = {refused.dir.path() / "none"};
  if (::geteuid() == 0) {
    ::chmod(refused.dir.path().c_str(), 0711);  // the run time may pass, but not read
    checked.account = accountByName("nobody");
    ASSERT_TRUE(checked.account);
    checked.readable = {"/", refused.dir.path()};
    checked.writable = {};
  }
  start(refused, checked);
  ASSERT_FALSE(refused.process);
  EXPECT_EQ(refused.process.error().key, "error.runtimeAccess");
  EXPECT_EQ(refused.process.error().detail,
            checked.readable.size() == 2 ? refused.dir.path().string() : (refused.dir.path() / "none").string());
}

// Our children that are supervisors waiting for a command.
std::vector<pid_t> waitingSupervisors() {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream name("/proc/" + std::to_string(child) + "/comm");
      std::string comm;
      if (std::getline(name, comm) && comm.starts_with("tamso-supervis")) found.push_back(child);
    }
  }
  return found;
}

TEST(SupervisorProtocol, AWaitingSupervisorEndedFromOutsideIsReplaced) {
  prepareSupervisor();
  std::vector<pid_t> waiting = waitingSupervisors();
  ASSERT_EQ(waiting.size(), 1U);
  ::kill(waiting[0], SIGKILL);
  // Its end of the socket closes as it exits, which a signal does not wait for.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(waiting[0]), &ended, WEXITED | WNOWAIT), 0);
  Started started;
  start(started, {.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_TRUE(started.process) << started.process.error().text();
  EXPECT_NE(started.process->supervisor, waiting[0]);
  stopSupervised(*started.process);
  waitSupervised(*started.process);
}

// A supervisor spoken to directly: what it does with no command, or a message that is none.
TEST(SupervisorProtocol, ExitsQuietlyWithoutACommand) {
  for (std::string message : {std::string(), encodeCommand("/", {"--unknown", "x", "--", "/bin/true"}, {})}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd control(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    std::string program = supervisorProgram().string();
    std::string controlFd = "3";
    char* argv[] = {program.data(), controlFd.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (message.empty()) {
      control.reset();  // let go before any command
    } else {
      ASSERT_EQ(::send(control.get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), message.empty() ? 0 : 2);
    StartReport report;
    if (control) {
      EXPECT_LE(::recv(control.get(), &report, sizeof report, MSG_DONTWAIT), 0) << "no report";
    }
  }
}

}  // namespace
}  // namespace tamso
