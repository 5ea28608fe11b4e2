#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <ranges>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/supervisor_protocol.hpp"

extern char** environ;

namespace tamso {

namespace fs = std::filesystem;

namespace {

// The supervisor finds its end of the control socket at this descriptor.
constexpr int kControlFd = 3;

fs::path executableFolder() {
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored).parent_path();
}

struct WaitingSupervisor {
  pid_t pid = -1;
  UniqueFd control;
};

// posix_spawn's own cleanup of its attribute objects, whatever way we leave.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The supervisor's options for `command`, then "--", the program and its arguments.
std::vector<std::string> supervisorArguments(const ProcessCommand& command) {
  std::vector<std::string> arguments;
  if (command.account) {
    // The primary group first, then the others: the supervisor takes them as they are.
    std::string groups = std::to_string(command.account->gid);
    for (std::uint32_t group : command.account->groups) {
      if (group != command.account->gid) groups += "," + std::to_string(group);
    }
    arguments.insert(arguments.end(), {"--user", std::to_string(command.account->uid), "--groups", groups});
  }
  for (const auto& folder : command.readable) arguments.insert(arguments.end(), {"--readable", folder.string()});
  for (const auto& folder : command.writable) arguments.insert(arguments.end(), {"--writable", folder.string()});
  arguments.insert(arguments.end(), {"--", command.program.string()});
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  return arguments;
}

// posix_spawn rather than fork: this process has many threads, and posix_spawn does only
// async-signal-safe work between its fork and the exec.
Result<WaitingSupervisor> spawnWaitingSupervisor() {
  int ends[2];
  // Both ends close on exec: the supervisor gets its end by dup2, which clears the flag, and no
  // other child of ours may hold a copy that would keep the supervisor from seeing us die.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return failSystem("socketpair", lastSystemError());
  }
  WaitingSupervisor waiting{.control = UniqueFd(ends[0])};
  UniqueFd theirs(ends[1]);
  SpawnActions spawn;
  auto* actions = &spawn.actions;
  for (int standard : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(actions, standard, "/dev/null", standard == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, theirs.get(), kControlFd);
  // Sockets that Asio opens are not close-on-exec: without this the run time would inherit the
  // preview server's connections and hold them open after the server has closed them.
  posix_spawn_file_actions_addclosefrom_np(actions, kControlFd + 1);
  std::vector<std::string> arguments{supervisorProgram().string(), std::to_string(kControlFd)};
  auto argv = pointers(arguments);
  int error = posix_spawn(&waiting.pid, argv[0], actions, nullptr, argv.data(), environ);
  if (error != 0) return failSystem("start " + arguments[0], {error, std::system_category()});
  return waiting;
}

void reap(WaitingSupervisor& supervisor) {
  supervisor.control.reset();
  while (::waitpid(supervisor.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One supervisor waits ahead of the next start.
std::mutex spareMutex;
std::optional<WaitingSupervisor> spare;

Result<WaitingSupervisor> takeSupervisor() {
  {
    std::lock_guard lock(spareMutex);
    if (spare) {
      WaitingSupervisor taken = std::move(*spare);
      spare.reset();
      return taken;
    }
  }
  return spawnWaitingSupervisor();
}

bool sendCommand(const WaitingSupervisor& supervisor, const std::string& message, int output) {
  CommandMessage sent(const_cast<char*>(message.data()), message.size());
  cmsghdr* descriptor = CMSG_FIRSTHDR(&sent.header);
  descriptor->cmsg_level = SOL_SOCKET;
  descriptor->cmsg_type = SCM_RIGHTS;
  descriptor->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(descriptor), &output, sizeof output);
  return ::sendmsg(supervisor.control.get(), &sent.header, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

// Hands the command to a waiting supervisor; one that was ended from outside while it waited
// is replaced by a new one.
Result<WaitingSupervisor> handOver(const std::string& message, int output) {
  for (int attempt = 1;; ++attempt) {
    auto supervisor = takeSupervisor();
    if (!supervisor || sendCommand(*supervisor, message, output)) return supervisor;
    std::error_code error = lastSystemError();
    reap(*supervisor);
    if (attempt == 2) return failSystem("start supervisor", error);
  }
}

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

constexpr size_t kToolOutputLimit = 1 << 20;

// Where tools are looked for: PATH, then the system's tool folders, which a normal user's PATH
// lacks although firewall tools live there. TAMSO_SYSTEM_TOOLS names other folders instead, so
// that tests do not reach the machine's own tools.
std::vector<fs::path> toolFolders() {
  std::vector<fs::path> folders;
  auto add = [&folders](std::string_view list) {
    for (auto entry : list | std::views::split(':')) {
      // An empty entry means the working folder, where no system tool belongs.
      if (!entry.empty()) folders.emplace_back(std::string_view(entry.begin(), entry.end()));
    }
  };
  add(environment("PATH"));
  std::string_view system = environment("TAMSO_SYSTEM_TOOLS");
  add(system.empty() ? "/usr/sbin:/sbin" : system);
  return folders;
}

// The first executable file called `name` in the tool folders. A folder this user may not
// search is passed over like one without the tool.
std::optional<fs::path> findTool(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  for (const fs::path& folder : toolFolders()) {
    fs::path candidate = folder / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// The tools' output is read as English: LC_ALL=C sets every locale category, and LANGUAGE,
// which gettext (and Python's, first of all) reads for messages, goes.
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> entries = environmentEntries();
  std::erase_if(
      entries, [](const std::string& entry) { return entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE="); });
  entries.emplace_back("LC_ALL=C");
  return entries;
}

using ToolClock = std::chrono::steady_clock;

// Whether `fd` became readable before `deadline`.
bool readableBefore(int fd, ToolClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ToolClock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads the tool's output until it closes its end; false when `deadline` came first.
bool readOutput(int fd, std::string& text, ToolClock::time_point deadline) {
  std::array<char, 4096> chunk{};
  for (;;) {
    if (!readableBefore(fd, deadline)) return false;
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    text.append(chunk.data(),
                std::min(static_cast<size_t>(got), kToolOutputLimit - std::min(text.size(), kToolOutputLimit)));
  }
}

}  // namespace

Result<ToolOutput> runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const ToolClock::time_point deadline = ToolClock::now() + limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failSystem("pipe");
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  auto program = findTool(arguments.front());
  if (!program) return fail("error.toolMissing", arguments.front());
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, writing.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, writing.get(), 2);
  // The tool leads a process group of its own, so that a tool out of time is ended together
  // with the children it started.
  SpawnAttributes group;
  posix_spawnattr_setflags(&group.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&group.attributes, 0);
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv = pointers(texts);
  std::vector<std::string> entries = toolEnvironment();
  std::vector<char*> envp = pointers(entries);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program->c_str(), &spawn.actions, &group.attributes, argv.data(), envp.data());
  if (error == ENOENT) return fail("error.toolMissing", arguments.front());
  if (error != 0) return failSystem("start " + arguments.front(), {error, std::system_category()});
  writing.reset();
  ToolOutput output;
  // The tool may close its output and still run, so its end is awaited under the same deadline.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool finished = readOutput(reading.get(), output.text, deadline) && exited && readableBefore(exited.get(), deadline);
  if (!finished) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return fail("error.toolTimeout", arguments.front());
  output.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

fs::path supervisorProgram() {
  fs::path beside = executableFolder() / "tamso-supervisor";
  std::error_code ignored;
  if (fs::exists(beside, ignored)) return beside;
  return TAMSO_SUPERVISOR_BUILD_PATH;
}

void prepareSupervisor() {
  std::lock_guard lock(spareMutex);
  if (spare) return;
  if (auto started = spawnWaitingSupervisor()) spare = std::move(*started);
}

Result<SupervisedProcess> startSupervised(const ProcessCommand& command) {
  std::string message =
      encodeCommand(command.workingFolder.native(), supervisorArguments(command), command.environment);
  auto supervisor = handOver(message, command.output);
  if (!supervisor) return std::unexpected(supervisor.error());
  SupervisedProcess process{.supervisor = supervisor->pid, .control = std::move(supervisor->control)};
  // The next start's supervisor gets ready while this run time starts.
  prepareSupervisor();

  StartReport report{.status = -1};
  ssize_t got;
  do {
    got = ::recv(process.control.get(), &report, sizeof report, MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof report && report.status == 0) {
    process.runtime = report.value;
    return process;
  }
  // The supervisor has ended the tree (or never started one) and exits on its own.
  waitSupervised(process);
  if (got != sizeof report) return failSystem("start " + command.program.string() + ": supervisor failed", {});
  if (report.status == StartReport::kNoAccess) {
    auto checked = command.readable;
    checked.insert(checked.end(), command.writable.begin(), command.writable.end());
    auto index = static_cast<size_t>(report.value);
    return fail("error.runtimeAccess", index < checked.size() ? checked[index].string() : std::string(),
                std::make_error_code(std::errc::permission_denied));
  }
  return failSystem("start " + command.program.string(), {report.status, std::system_category()});
}

void stopSupervised(const SupervisedProcess& process) {
  char order = 'q';
  (void)!::send(process.control.get(), &order, 1, MSG_NOSIGNAL);
}

void waitSupervised(const SupervisedProcess& process) {
  int status = 0;
  while (::waitpid(process.supervisor, &status, 0) < 0 && errno == EINTR) {
  }
  // Workers that the run time forked outlive its main process, which the kernel ends with the
  // supervisor; the group still names them all.
  if (WIFSIGNALED(status) && process.runtime > 0) ::kill(-process.runtime, SIGKILL);
}

}  // namespace tamso
