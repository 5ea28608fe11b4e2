// A child for the Windows process tests. "args ...": prints its arguments as the C run time
// split them, then as CommandLineToArgvW did, each as hexadecimal UTF-8 on a line of its own
// (so an empty argument or a line break inside one shows). "tree <file>": prints its working
// folder and MARK, starts "sleep" as its own child, writes that child's process id to <file> and
// waits for ever; so does "sleep". "listen": listens for TCP on 0.0.0.0 and on 127.0.0.1, prints
// both ports on a line and waits for ever.
// <winsock2.h> before <windows.h>, which would bring in the older <winsock.h> instead.
#include <winsock2.h>

#include <windows.h>
// After <windows.h>, whose types it uses.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view wide) {
  int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

void say(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void sayHex(std::wstring_view argument) {
  std::string line;
  for (unsigned char byte : utf8(argument)) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    line += digits;
  }
  say(line + "\n");
}

int printArguments(int argc, wchar_t** argv) {
  for (int index = 2; index < argc; ++index) sayHex(argv[index]);
  say("-\n");
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int index = 2; index < count; ++index) sayHex(split[index]);
  ::LocalFree(split);
  return 0;
}

int startTree(const wchar_t* pidFile) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t folder[MAX_PATH];
  say(utf8({folder, ::GetCurrentDirectoryW(MAX_PATH, folder)}) + "\n");
  wchar_t mark[256];
  say(utf8({mark, ::GetEnvironmentVariableW(L"MARK", mark, 256)}) + "\n");
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) return 1;
  std::string id = std::to_string(child.dwProcessId);
  HANDLE file = ::CreateFileW(pidFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  ::CloseHandle(file);
  ::Sleep(INFINITE);
  return 0;
}

// A listening socket on `address` and a port the system chose; 0 when it could not listen.
int listenOn(u_long address) {
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ::htonl(address);
  int length = sizeof local;
  if (socket == INVALID_SOCKET || ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(socket, 1) != 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ::ntohs(local.sin_port);
}

int listenTwice() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  say(std::to_string(listenOn(INADDR_ANY)) + " " + std::to_string(listenOn(INADDR_LOOPBACK)) + "\n");
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") return printArguments(argc, argv);
  if (mode == L"tree" && argc == 3) return startTree(argv[2]);
  if (mode == L"listen") return listenTwice();
  if (mode == L"sleep") ::Sleep(INFINITE);
  return 2;
}
