// The supervisor's control protocol, spoken directly: its start report (the run time's process
// id, an exec's errno, or a folder its account cannot use), and the two orders to end the tree
// (a byte, or the end of the stream).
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

struct Supervisor {
  pid_t pid = -1;
  UniqueFd control;
  StartReport report{.status = 99};
  bool reported = false;
};

Supervisor launch(std::vector<std::string> arguments) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Supervisor supervisor{.control = UniqueFd(ends[0])};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  arguments.insert(arguments.begin(), {supervisorProgram().string(), "3"});
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&supervisor.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  supervisor.reported = ::recv(supervisor.control.get(), &supervisor.report, sizeof supervisor.report, MSG_WAITALL) ==
                        sizeof supervisor.report;
  return supervisor;
}

int exitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SupervisorProtocol, ReportsTheRunTimeAndEndsItsTreeOnEitherOrder) {
  for (bool byByte : {true, false}) {
    Supervisor supervisor = launch({"--", "/bin/sleep", "30"});
    ASSERT_TRUE(supervisor.reported);
    ASSERT_EQ(supervisor.report.status, 0);
    pid_t runtime = supervisor.report.value;
    EXPECT_EQ(::getpgid(runtime), runtime) << "the run time leads a process group of its own";
    if (byByte) {
      char order = 'q';
      ::send(supervisor.control.get(), &order, 1, MSG_NOSIGNAL);
    } else {
      supervisor.control.reset();  // as when the application dies
    }
    exitStatus(supervisor.pid);
    EXPECT_FALSE(alive(runtime));
  }
}

TEST(SupervisorProtocol, ReportsWhyTheRunTimeCouldNotStart) {
  Supervisor missing = launch({"--", "/nonexistent/program"});
  ASSERT_TRUE(missing.reported);
  EXPECT_EQ(missing.report.status, ENOENT);
  EXPECT_EQ(exitStatus(missing.pid), 127);

  // The folders are checked in order, readable ones first: the second one fails here.
  test::TempDir dir;
  std::vector<std::string> checks = {"--readable", dir.path().string(), "--writable", (dir.path() / "none").string()};
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0700);  // closed to the account below
    checks = {"--user", "65534", "--groups", "65534", "--readable", "/", "--readable", dir.path().string()};
  }
  checks.insert(checks.end(), {"--", "/bin/true"});
  Supervisor refused = launch(checks);
  ASSERT_TRUE(refused.reported);
  EXPECT_EQ(refused.report.status, StartReport::kNoAccess);
  EXPECT_EQ(refused.report.value, 1);
  EXPECT_EQ(exitStatus(refused.pid), 127);

  Supervisor confused = launch({"--unknown", "x", "--", "/bin/true"});
  EXPECT_FALSE(confused.reported);
  EXPECT_EQ(exitStatus(confused.pid), 2);
}

}  // namespace
}  // namespace tamso
