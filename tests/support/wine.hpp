#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace tamso::test {

// Whether this Windows program runs under Wine, which answers some of Windows' socket queries
// with "not supported"; always false on Linux.
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace tamso::test
