#include "platform/single_instance.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/windows_api.hpp"
// After <windows.h>, whose types it uses.
#include <sddl.h>

namespace tamso {
namespace {

// Keeps a stray peer from holding the running copy's wait.
constexpr DWORD kPeerTimeoutMs = 1000;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// This process's user, as the system names it in a security descriptor ("S-1-5-21-...").
Result<std::wstring> userSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return failSystem("OpenProcessToken", lastWindowsError());
  UniqueHandle owned(token);
  std::array<unsigned char, 256> buffer{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size))
    return failSystem("GetTokenInformation", lastWindowsError());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return failSystem("ConvertSidToStringSidW", lastWindowsError());
  std::unique_ptr<void, LocalFreer> freed(text);
  return std::wstring(text);
}

// Names in the session's own namespace (mutex) and with the session's number (pipes, which
// share one namespace): every session of the machine has its own running copy.
struct LockNames {
  std::wstring mutex;
  std::wstring pipe;
};

LockNames lockNames(std::string_view key) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  const std::wstring wideKey = wideText(key);
  return {.mutex = L"Local\\" + wideKey, .pipe = L"\\\\.\\pipe\\" + wideKey + L"-" + std::to_wstring(session)};
}

// Waits for an overlapped operation on `handle` or for `stop`. False when stopped or out of
// time, after cancelling the operation and letting it end, so `overlapped` may go.
bool awaitIo(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop, DWORD limitMs, DWORD& transferred) {
  std::array<HANDLE, 2> waits{stop, overlapped.hEvent};
  DWORD woke = ::WaitForMultipleObjects(waits.size(), waits.data(), FALSE, limitMs);
  if (woke != WAIT_OBJECT_0 + 1) ::CancelIoEx(handle, &overlapped);
  return ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE) && woke == WAIT_OBJECT_0 + 1;
}

// The pipe's server process runs as this user: a pipe made first by someone else under our
// name must not hear our arguments.
bool serverIsSameUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!server) return false;
  auto theirs = userSid(server.get());
  auto ours = userSid(::GetCurrentProcess());
  return theirs && ours && *theirs == *ours;
}

Result<void> writeAll(HANDLE pipe, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written == 0)
      return fail("error.instanceLock", lastWindowsError());
    data.remove_prefix(written);
  }
  return {};
}

Result<Launch> handOver(const LockNames& names, const std::vector<std::string>& arguments) {
  // The running copy may have made its mutex but not yet its pipe, or be talking to another
  // launch: try for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Identification only: the running copy may learn who we are, never act as us.
    HANDLE opened = ::CreateFileW(names.pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)
        return fail("error.instanceLock", lastWindowsError());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    UniqueHandle pipe(opened);
    if (!serverIsSameUser(pipe.get())) return fail("error.instanceLock", "held by another user");
    auto sent = writeAll(pipe.get(), launchMessage(arguments));
    if (!sent) return std::unexpected(sent.error());
    return HandedOver{};
  }
  return fail("error.instanceLock", "the running copy does not answer");
}

// One pipe instance that only this user may open, from this machine only. Made first, or not
// at all: a pipe of the same name that another process made would otherwise take our knocks.
Result<UniqueHandle> newPipe(const std::wstring& name) {
  auto sid = userSid(::GetCurrentProcess());
  if (!sid) return std::unexpected(sid.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring onlyUs = L"D:P(A;;GA;;;" + *sid + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(onlyUs.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail("error.instanceLock", lastWindowsError());
  std::unique_ptr<void, LocalFreer> freed(descriptor);
  SECURITY_ATTRIBUTES security{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = descriptor};
  HANDLE pipe =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                         kMaxLaunchMessage, 0, &security);
  if (pipe == INVALID_HANDLE_VALUE) return fail("error.instanceLock", lastWindowsError());
  return UniqueHandle(pipe);
}

}  // namespace

struct InstanceLock::Held {
  UniqueHandle mutex;
  UniqueHandle pipe;
  UniqueHandle stop = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle io = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));

  [[nodiscard]] bool stopped() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

  // Waits for a peer to connect; false when stopped.
  bool connect() {
    OVERLAPPED overlapped{.hEvent = io.get()};
    if (::ConnectNamedPipe(pipe.get(), &overlapped)) return true;
    DWORD error = ::GetLastError();
    // A peer that came before the wait is connected already, or even gone again with its
    // message left in the pipe.
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) return true;
    DWORD ignored = 0;
    return error == ERROR_IO_PENDING && awaitIo(pipe.get(), overlapped, stop.get(), INFINITE, ignored);
  }

  // Reads the connected peer's message until it closes its end, or for at most a moment.
  std::string readMessage() {
    std::string message;
    std::array<char, 4096> buffer{};
    while (message.size() < kMaxLaunchMessage) {
      OVERLAPPED overlapped{.hEvent = io.get()};
      DWORD got = 0;
      if (!::ReadFile(pipe.get(), buffer.data(), buffer.size(), &got, &overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING || !awaitIo(pipe.get(), overlapped, stop.get(), kPeerTimeoutMs, got))
          break;
      }
      if (got == 0) break;
      message.append(buffer.data(), got);
    }
    ::DisconnectNamedPipe(pipe.get());
    return message;
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

bool InstanceLock::awaitLaunch() {
  // Only this user can open the pipe, so a message that is whole is a launch; a cut one is
  // ignored and the wait goes on.
  while (!held_->stopped() && held_->connect()) {
    if (wholeLaunchMessage(held_->readMessage())) return true;
  }
  return false;
}

void InstanceLock::close() { ::SetEvent(held_->stop.get()); }

Result<Launch> claimInstance(std::string_view key, const std::vector<std::string>& arguments) {
  const LockNames names = lockNames(key);
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
  if (!mutex) return fail("error.instanceLock", lastWindowsError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return handOver(names, arguments);
  auto pipe = newPipe(names.pipe);
  if (!pipe) return std::unexpected(pipe.error());
  auto held = std::make_unique<InstanceLock::Held>();
  if (!held->stop || !held->io) return fail("error.instanceLock", lastWindowsError());
  held->mutex = std::move(mutex);
  held->pipe = std::move(*pipe);
  return InstanceLock(std::move(held));
}

}  // namespace tamso
