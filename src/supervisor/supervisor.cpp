// tamso-supervisor: owns one run time's process tree and ends all of it when the application
// stops, asks it to, or dies (even by SIGKILL). It stands in for a job object that kills its
// processes on close.
//
//   tamso-supervisor <control fd> <program> [arguments...]
//
// The control descriptor is a socket whose other end only the application holds. The supervisor
// answers one status word on it (0 once the program runs, else the errno of its start), then
// treats any byte, or the end of the stream, as the order to stop. The run time runs in a
// process group of its own, so Apache's group-wide signals cannot reach the application; as a
// child subreaper the supervisor inherits every orphaned descendant and ends those too.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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

void answer(int control, int value) { (void)!::write(control, &value, sizeof value); }

// Starts the program in a new process group; the errno of a failed exec comes back through a
// close-on-exec pipe. Single-threaded here, so fork needs no special care.
pid_t startRuntime(char** argv, const std::string& cgroup, int& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    // If the supervisor itself is killed, the run time's main process goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cgroup.empty()) writeFile(cgroup + "/cgroup.procs", "0");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  error = pid < 0 ? errno : 0;
  ::close(report[1]);
  if (pid > 0 && ::read(report[0], &error, sizeof error) == sizeof error) {
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(report[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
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

  std::string cgroup = makeCgroup();
  int error = 0;
  pid_t runtime = startRuntime(argv + 2, cgroup, error);
  answer(control, error);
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
