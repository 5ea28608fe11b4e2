#pragma once

// The Windows layer's common pieces: <windows.h> itself, its error codes and its UTF-16 text.
// Included only by the *_windows.cpp files of this folder.

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace tamso
