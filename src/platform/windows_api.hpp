#pragma once

// The Windows layer's common pieces: <windows.h> itself, its error codes and its UTF-16 text.
// Included only by the *_windows.cpp files of this folder.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tamso {

[[nodiscard]] inline std::error_code lastWindowsError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// UTF-16 text of the system as UTF-8, the text of the rest of the program; and back.
[[nodiscard]] inline std::string narrowText(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

[[nodiscard]] inline std::wstring wideText(std::string_view text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Every sharing mode: a file the server reads never stands in the way of an editor's save.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Hands the open `handle` over to a C run-time descriptor (read-only unless `flags` say
// otherwise), which then owns it; the handle is closed when no descriptor is left for it.
[[nodiscard]] inline Result<UniqueFd> adoptHandle(HANDLE handle, const std::string& what, int flags = _O_RDONLY) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return failSystem(what, std::make_error_code(std::errc::too_many_files_open));
  }
  return UniqueFd(fd);
}

// The system's handle behind a descriptor.
[[nodiscard]] inline HANDLE handleOf(const UniqueFd& file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
}

}  // namespace tamso
