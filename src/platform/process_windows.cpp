#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <ranges>
#include <string_view>

#include "platform/path_text.hpp"
#include "platform/windows_api.hpp"

namespace tamso {

namespace fs = std::filesystem;

void HandleCloser::operator()(void* handle) const { ::CloseHandle(handle); }

namespace {

// One argument as the C run time and CommandLineToArgvW split a command line: quoted when it is
// empty or holds a blank or a quote; inside, a quote is escaped, and backslashes are doubled
// where they come before a quote (an escaped one or the closing one), since only there do they
// escape. Any other form would let an argument become two, or swallow the next.
std::wstring quotedArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted.push_back(character);
    backslashes = 0;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// A NUL would end the argument or the environment entry early, and the rest would go unseen or
// become an entry of its own.
bool holdsNul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts, [](const std::string& text) { return text.find('\0') != std::string::npos; });
}

// The program's own name comes first, always quoted: it is split by a rule of its own (no
// escapes, up to the next quote), and a path cannot hold a quote. What runs is named apart
// (`lpApplicationName`), so the command line cannot change it either.
std::wstring commandLine(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : arguments) line += L" " + quotedArgument(wideText(argument));
  return line;
}

// "NAME=value" entries, each ended by a NUL, and the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += wideText(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A process tree held by a job object that kills it when its last handle closes: ours, so the
// tree cannot outlive this process however it ends.
struct JobTree {
  UniqueHandle job;
  UniqueHandle jobEvents;
  UniqueHandle process;
  DWORD processId = 0;
};

struct Launch {
  const fs::path& program;
  std::wstring commandLine;
  const std::wstring* environment = nullptr;  // none: this process's own
  const fs::path* workingFolder = nullptr;    // none: this process's own
  HANDLE output = nullptr;                    // standard output and error
};

Result<JobTree> makeJob() {
  JobTree tree{.job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr))};
  if (!tree.job) return failSystem("CreateJobObject", lastWindowsError());
  // Without a breakaway limit no process of the tree may leave the job.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(tree.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return failSystem("SetInformationJobObject", lastWindowsError());
  }
  tree.jobEvents.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!tree.jobEvents) return failSystem("CreateIoCompletionPort", lastWindowsError());
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{.CompletionKey = tree.job.get(), .CompletionPort = tree.jobEvents.get()};
  if (!::SetInformationJobObject(tree.job.get(), JobObjectAssociateCompletionPortInformation, &port, sizeof port)) {
    return failSystem("SetInformationJobObject", lastWindowsError());
  }
  return tree;
}

// The child's standard handles: inheritable copies, so that our own handles stay ours alone.
struct StandardHandles {
  UniqueHandle input;
  UniqueHandle output;
};

Result<StandardHandles> standardHandles(HANDLE output) {
  // A descriptor without a handle gives INVALID_HANDLE_VALUE, which is also the pseudo-handle of
  // this process: copied, it would hand the child a handle to us.
  if (output == INVALID_HANDLE_VALUE || output == nullptr) {
    return failSystem("standard output", std::make_error_code(std::errc::bad_file_descriptor));
  }
  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  StandardHandles handles{
      .input = UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inheritable, OPEN_EXISTING, 0, nullptr))};
  if (handles.input.get() == INVALID_HANDLE_VALUE) {
    handles.input.release();
    return failSystem("open NUL", lastWindowsError());
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), output, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return failSystem("DuplicateHandle", lastWindowsError());
  }
  handles.output.reset(copy);
  return handles;
}

// The attribute list that limits what the child inherits to `handles`: a handle that another
// thread made inheritable meanwhile must not leak into it.
class InheritedHandles {
 public:
  explicit InheritedHandles(const StandardHandles& standard) : handles_{standard.input.get(), standard.output.get()} {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    ready_ = ::InitializeProcThreadAttributeList(list(), 1, 0, &size) &&
             ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(), sizeof handles_,
                                         nullptr, nullptr);
  }
  ~InheritedHandles() {
    if (!storage_.empty()) ::DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::array<HANDLE, 2> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// Starts the program suspended, so that it is in the job before it can start anything of its
// own; a failure on the way leaves nothing running (closing the job ends what is in it).
Result<JobTree> startInJob(const Launch& launch) {
  auto tree = makeJob();
  if (!tree) return tree;
  auto standard = standardHandles(launch.output);
  if (!standard) return std::unexpected(standard.error());
  InheritedHandles inherited(*standard);
  if (!inherited.ready()) return failSystem("UpdateProcThreadAttribute", lastWindowsError());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard->input.get();
  startup.StartupInfo.hStdOutput = standard->output.get();
  startup.StartupInfo.hStdError = standard->output.get();
  startup.lpAttributeList = inherited.list();
  std::wstring line = launch.commandLine;  // CreateProcessW may write into it
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(launch.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        launch.environment ? const_cast<wchar_t*>(launch.environment->c_str()) : nullptr,
                        launch.workingFolder ? launch.workingFolder->c_str() : nullptr, &startup.StartupInfo,
                        &created)) {
    return failSystem("start " + pathText(launch.program), lastWindowsError());
  }
  tree->process.reset(created.hProcess);
  tree->processId = created.dwProcessId;
  UniqueHandle thread(created.hThread);
  if (!::AssignProcessToJobObject(tree->job.get(), created.hProcess)) {
    std::error_code error = lastWindowsError();
    ::TerminateProcess(created.hProcess, 1);
    return failSystem("AssignProcessToJobObject", error);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return failSystem("ResumeThread", lastWindowsError());
  return tree;
}

// Whether a process is left in the job. The system does not promise to deliver every job
// message, so the count is asked again now and then rather than waiting on the message alone.
bool jobHoldsProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                     nullptr) &&
         accounting.ActiveProcesses > 0;
}

void waitUntilEmpty(HANDLE job, HANDLE jobEvents) {
  constexpr DWORD kRecount = 100;  // milliseconds
  while (jobHoldsProcesses(job)) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    if (::GetQueuedCompletionStatus(jobEvents, &message, &key, &detail, kRecount) &&
        message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
      return;
    }
  }
}

constexpr size_t kToolOutputLimit = 1 << 20;

// An environment variable's UTF-16 value (getenv's would be in the ANSI code page).
std::wstring environmentText(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// Where tools are looked for: PATH, then the system folder (netsh and the like live there).
// TAMSO_SYSTEM_TOOLS names other folders instead, so that tests do not reach the machine's own.
std::vector<fs::path> toolFolders() {
  std::vector<fs::path> folders;
  auto add = [&folders](std::wstring_view list) {
    for (auto entry : list | std::views::split(L';')) {
      // An empty entry would mean the working folder, where no system tool belongs.
      if (!entry.empty()) folders.emplace_back(std::wstring_view(entry.begin(), entry.end()));
    }
  };
  add(environmentText(L"PATH"));
  std::wstring system = environmentText(L"TAMSO_SYSTEM_TOOLS");
  if (system.empty()) {
    std::array<wchar_t, MAX_PATH> folder{};
    system.assign(folder.data(), ::GetSystemDirectoryW(folder.data(), folder.size()));
  }
  add(system);
  return folders;
}

// A name with a folder in it is taken as it is; a bare name is looked for as a program (.exe)
// in the tool folders. Scripts are never looked for: they would run through a shell.
std::optional<fs::path> findTool(std::string_view name) {
  fs::path tool = textPath(name);
  if (tool.has_parent_path()) return tool;
  if (!tool.has_extension()) tool += L".exe";
  for (const fs::path& folder : toolFolders()) {
    std::error_code ignored;
    if (fs::is_regular_file(folder / tool, ignored)) return folder / tool;
  }
  return std::nullopt;
}

// Reads until every holder of the pipe's other end has closed it, keeping the first MiB.
std::string readOutput(HANDLE pipe) {
  std::string text;
  std::array<char, 4096> chunk{};
  DWORD got = 0;
  while (::ReadFile(pipe, chunk.data(), chunk.size(), &got, nullptr) && got > 0) {
    text.append(chunk.data(), std::min<size_t>(got, kToolOutputLimit - std::min(text.size(), kToolOutputLimit)));
  }
  return text;
}

DWORD millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool missingProgram(const std::error_code& error) {
  return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Result<ToolOutput> runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto program = findTool(arguments.front());
  if (!program) return fail("error.toolMissing", arguments.front());
  if (holdsNul(arguments)) {
    return failSystem("start " + arguments.front(), std::make_error_code(std::errc::invalid_argument));
  }
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!::CreatePipe(&reading, &writing, nullptr, 0)) return failSystem("CreatePipe", lastWindowsError());
  UniqueHandle readEnd(reading);
  UniqueHandle writeEnd(writing);
  auto tree = startInJob({.program = *program,
                          .commandLine = commandLine(*program, {arguments.begin() + 1, arguments.end()}),
                          .output = writeEnd.get()});
  writeEnd.reset();
  if (!tree && missingProgram(tree.error().cause)) return fail("error.toolMissing", arguments.front());
  if (!tree) return std::unexpected(tree.error());
  std::future<std::string> text = std::async(std::launch::async, readOutput, readEnd.get());
  // The tool may close its output and still run, so its end is awaited under the same deadline.
  bool finished = text.wait_until(deadline) == std::future_status::ready &&
                  ::WaitForSingleObject(tree->process.get(), millisecondsUntil(deadline)) == WAIT_OBJECT_0;
  if (!finished) {
    ::TerminateJobObject(tree->job.get(), 1);
    waitUntilEmpty(tree->job.get(), tree->jobEvents.get());
    return fail("error.toolTimeout", arguments.front());
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(tree->process.get(), &exitCode);
  return ToolOutput{.exitCode = static_cast<int>(exitCode), .text = text.get()};
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* entry = block; *entry; entry += std::wstring_view(entry).size() + 1) {
    entries.push_back(narrowText(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

fs::path supervisorProgram() { return {}; }

void prepareSupervisor() {}

Result<SupervisedProcess> startSupervised(const ProcessCommand& command) {
  if (command.account) {
    return fail("error.runtimeStart", "run times run as the user on Windows, not as " + command.account->user,
                std::make_error_code(std::errc::operation_not_supported));
  }
  if (holdsNul(command.arguments) || holdsNul(command.environment)) {
    return failSystem("start " + pathText(command.program), std::make_error_code(std::errc::invalid_argument));
  }
  std::wstring environment = environmentBlock(command.environment);
  auto tree = startInJob({.program = command.program,
                          .commandLine = commandLine(command.program, command.arguments),
                          .environment = &environment,
                          .workingFolder = command.workingFolder.empty() ? nullptr : &command.workingFolder,
                          .output = reinterpret_cast<HANDLE>(::_get_osfhandle(command.output))});
  if (!tree) return std::unexpected(tree.error());
  return SupervisedProcess{.runtime = static_cast<int>(tree->processId),
                           .job = std::move(tree->job),
                           .jobEvents = std::move(tree->jobEvents)};
}

void stopSupervised(const SupervisedProcess& process) { ::TerminateJobObject(process.job.get(), 1); }

void waitSupervised(const SupervisedProcess& process) { waitUntilEmpty(process.job.get(), process.jobEvents.get()); }

}  // namespace tamso
