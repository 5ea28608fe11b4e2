// tamso-supervisor: owns one run time's process tree and ends all of it when the application
// stops, asks it to, or dies (even by SIGKILL). It stands in for a job object that kills its
// processes on close.
//
//   tamso-supervisor <control fd>
//
// The application starts it ahead of time, so that a run time's start pays only for the run
// time's own program. It waits on the control socket, whose other end only the application
// holds, for its command (see supervisor_protocol.hpp), answers with a `StartReport`, then
// treats any message, or the end of the stream, as the order to stop. The run time runs in a
// process group of its own, so Apache's group-wide signals cannot reach the application; as a
// child subreaper the supervisor inherits every orphaned descendant and ends those too. With
// --user the run time runs as that account, after checking, as that account, that it can read
// and write the folders it was given. Its groups come resolved, the primary one first: asking
// the system's account databases here would load their modules in every start.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/supervisor_protocol.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 1500ms;
constexpr auto kPollStep = 20ms;

// A cgroup of our own where cgroup v2 is mounted and writable; empty otherwise. Everything the
// run time starts stays in it, whatever process group or session it moves to.
std::string makeCgroup() {
  std::ifstream own("/proc/self/cgroup");
  std::string line;
  while (std::getline(own, line)) {
    if (!line.starts_with("0::")) continue;
    std::string path = "/sys/fs/cgroup" + line.substr(3) + "/tamso-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0) return {};
    if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
      ::rmdir(path.c_str());
      return {};
    }
    return path;
  }
  return {};
}

void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Our children by /proc: orphans of the run time are re-parented to us.
template <typename Visit>
void forEachChild(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("PPid:")) continue;
      if (line.substr(line.find_first_not_of(" \t", 5)) == self) visit(std::atoi(entry->d_name));
      break;
    }
  }
  ::closedir(proc);
}

// Reaps every ended child; true once none is left.
bool reapAll(pid_t runtime, int& runtimeStatus) {
  while (true) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid == runtime) runtimeStatus = status;
    if (pid > 0) continue;
    return pid < 0 && errno == ECHILD;
  }
}

void signalTree(pid_t group, const std::string& cgroup, int signal) {
  if (!cgroup.empty() && signal == SIGKILL) writeFile(cgroup + "/cgroup.kill", "1");
  ::kill(-group, signal);
  forEachChild([signal](pid_t child) { ::kill(child, signal); });
}

// TERM to the run time's group and our other children, a short grace, then KILL until every
// descendant has ended and been reaped.
void endTree(pid_t runtime, const std::string& cgroup, int& runtimeStatus) {
  signalTree(runtime, cgroup, SIGTERM);
  auto graceEnd = std::chrono::steady_clock::now() + kGrace;
  while (!reapAll(runtime, runtimeStatus)) {
    if (std::chrono::steady_clock::now() >= graceEnd) signalTree(runtime, cgroup, SIGKILL);
    std::this_thread::sleep_for(kPollStep);
  }
  if (!cgroup.empty()) ::rmdir(cgroup.c_str());
}

struct Options {
  std::optional<uid_t> user;
  std::vector<gid_t> groups;  // the primary group first
  std::vector<const char*> readable;
  std::vector<const char*> writable;
  char** program = nullptr;
};

std::vector<gid_t> readIds(std::string_view list) {
  std::vector<gid_t> ids;
  while (!list.empty()) {
    size_t end = std::min(list.find(','), list.size());
    ids.push_back(static_cast<gid_t>(std::strtoul(std::string(list.substr(0, end)).c_str(), nullptr, 10)));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return ids;
}

// The options of a command's arguments, up to "--" and the program that follows it.
std::optional<Options> readOptions(std::vector<char*>& arguments) {
  Options options;
  for (size_t index = 0; index + 1 < arguments.size(); index += 2) {
    std::string_view name = arguments[index];
    if (name == "--") {
      options.program = arguments.data() + index + 1;
      if (options.program[0] == nullptr || (options.user && options.groups.empty())) return std::nullopt;
      return options;
    }
    const char* value = arguments[index + 1];
    if (value == nullptr) return std::nullopt;
    if (name == "--user") {
      options.user = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--groups") {
      options.groups = readIds(value);
    } else if (name == "--readable") {
      options.readable.push_back(value);
    } else if (name == "--writable") {
      options.writable.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct Command {
  std::vector<char> message;  // owns the texts that `view` points into
  tamso::CommandView view;
  Options options;
  int output = -1;
};

constexpr int kLetGo = 0;       // exit status: the application let go of us before a command
constexpr int kBadCommand = 2;  // exit status: the message was no command

// Waits for the command: none when the application lets go of this supervisor (the stream
// ends), a signal asks it to end, or the message is not a command.
std::expected<Command, int> receiveCommand(int control, int signals) {
  std::array<pollfd, 2> watch{{{control, POLLIN, 0}, {signals, POLLIN, 0}}};
  while (::poll(watch.data(), watch.size(), -1) < 0) {
    if (errno != EINTR) return std::unexpected(kLetGo);
  }
  if (watch[0].revents == 0) return std::unexpected(kLetGo);
  Command command;
  ssize_t size = ::recv(control, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size <= 0) return std::unexpected(kLetGo);
  command.message.resize(static_cast<size_t>(size));
  tamso::CommandMessage received(command.message.data(), command.message.size());
  if (::recvmsg(control, &received.header, MSG_CMSG_CLOEXEC) != size) return std::unexpected(kLetGo);
  cmsghdr* descriptor = CMSG_FIRSTHDR(&received.header);
  if (descriptor == nullptr || descriptor->cmsg_type != SCM_RIGHTS) return std::unexpected(kBadCommand);
  std::memcpy(&command.output, CMSG_DATA(descriptor), sizeof command.output);
  auto view = tamso::decodeCommand(command.message);
  if (!view) return std::unexpected(kBadCommand);
  command.view = std::move(*view);
  auto options = readOptions(command.view.arguments);
  if (!options) return std::unexpected(kBadCommand);
  command.options = std::move(*options);
  return command;
}

void answer(int control, tamso::StartReport report) { (void)!::write(control, &report, sizeof report); }

// Becomes the account, then finds out, as it, whether it can use the folders it needs: the
// kernel's answer, ACLs included, and not a guess from permission bits.
tamso::StartReport becomeAccount(const Options& options) {
  if (options.user) {
    gid_t primary = options.groups.front();
    if (::setgroups(options.groups.size(), options.groups.data()) != 0 || ::setresgid(primary, primary, primary) != 0 ||
        ::setresuid(*options.user, *options.user, *options.user) != 0) {
      return {errno, 0};
    }
  }
  int index = 0;
  for (const char* path : options.readable) {
    struct stat info {};
    int wanted = ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? R_OK | X_OK : R_OK;
    if (::access(path, wanted) != 0) return {tamso::StartReport::kNoAccess, index};
    ++index;
  }
  for (const char* folder : options.writable) {
    if (::access(folder, W_OK | X_OK) != 0) return {tamso::StartReport::kNoAccess, index};
    ++index;
  }
  return {};
}

// Where the run time starts, and what it writes to. A failure is the errno to report.
int prepareRuntime(const Command& command) {
  if (::chdir(command.view.folder) != 0) return errno;
  if (::dup2(command.output, STDOUT_FILENO) < 0 || ::dup2(command.output, STDERR_FILENO) < 0) return errno;
  return 0;
}

// Starts the program in a new process group; a failure before or at its exec comes back through
// a close-on-exec pipe. Single-threaded here, so fork needs no special care.
pid_t startRuntime(const Command& command, const std::string& cgroup, tamso::StartReport& outcome) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome = {errno, 0};
    return -1;
  }
  pid_t supervisor = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    if (!cgroup.empty()) writeFile(cgroup + "/cgroup.procs", "0");
    tamso::StartReport failure{prepareRuntime(command), 0};
    if (failure.status == 0) failure = becomeAccount(command.options);
    // If the supervisor itself is killed, the run time's main process goes with it. Set after the
    // change of account, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(127);
    if (failure.status == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(command.options.program[0], command.options.program, command.view.environment.data());
      failure = {errno, 0};
    }
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  outcome = {pid < 0 ? errno : 0, pid};
  ::close(report[1]);
  ::close(command.output);
  if (pid > 0 && ::read(report[0], &outcome, sizeof outcome) == sizeof outcome) {
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(report[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int control = std::atoi(argv[1]);
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);
  sigaddset(&watched, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);

  // Everything that does not depend on the command is done before it comes.
  std::string cgroup = makeCgroup();
  auto command = receiveCommand(control, signals);
  if (!command) {
    if (!cgroup.empty()) ::rmdir(cgroup.c_str());
    return command.error();
  }
  tamso::StartReport report;
  pid_t runtime = startRuntime(*command, cgroup, report);
  answer(control, report);
  if (runtime < 0) {
    if (!cgroup.empty()) ::rmdir(cgroup.c_str());
    return 127;
  }

  int runtimeStatus = 0;
  bool runtimeEnded = false;
  while (!runtimeEnded) {
    std::array<pollfd, 2> watch{{{control, POLLIN, 0}, {signals, POLLIN, 0}}};
    if (::poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR) break;
    if (watch[0].revents != 0) break;  // a stop order, or the application is gone
    if (watch[1].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGCHLD) break;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == runtime) {
        runtimeStatus = status;
        runtimeEnded = true;
      }
    }
  }
  endTree(runtime, cgroup, runtimeStatus);
  if (WIFEXITED(runtimeStatus)) return WEXITSTATUS(runtimeStatus);
  return 128 + (WIFSIGNALED(runtimeStatus) ? WTERMSIG(runtimeStatus) : 0);
}
