#include "platform/desktop.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/windows_api.hpp"
// After <windows.h>, whose types they use.
#include <shlobj.h>
#include <shobjidl.h>

namespace tamso {
namespace {

using namespace std::chrono_literals;

std::error_code comError(HRESULT result) { return {static_cast<int>(result), std::system_category()}; }

// COM on the calling thread for the length of one call (the page's calls run on worker
// threads of their own); a thread that has COM in another mode already keeps it.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// The threads that show a dialog now, so that the end of the program can close them.
struct OpenDialogs {
  std::mutex mutex;
  std::set<DWORD> threads;
  bool closed = false;
};

OpenDialogs& openDialogs() {
  static OpenDialogs dialogs;
  return dialogs;
}

// A dialog window of the thread is told to close, which cancels it. Other windows the thread
// may have (COM's hidden ones) are left alone.
BOOL CALLBACK closeIfDialog(HWND window, LPARAM) {
  std::array<wchar_t, 16> className{};
  if (::GetClassNameW(window, className.data(), static_cast<int>(className.size())) > 0 &&
      std::wstring_view(className.data()) == L"#32770")
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

Result<std::string> chosenPath(IFileOpenDialog& dialog) {
  IShellItem* item = nullptr;
  HRESULT result = dialog.GetResult(&item);
  if (FAILED(result)) return fail("error.dialog", comError(result));
  ComPtr<IShellItem> chosen(item);
  wchar_t* path = nullptr;
  result = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(result)) return fail("error.dialog", comError(result));
  std::string text = narrowText(path);
  ::CoTaskMemFree(path);
  return text;
}

// The common item dialog, with the options of the kind asked for; modal to nothing, since the
// page lives in a browser of another process.
Result<std::string> showDialog(std::string_view title, std::string_view startFolder, FILEOPENDIALOGOPTIONS kind) {
  ComScope com;
  IFileOpenDialog* created = nullptr;
  HRESULT result = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&created));
  if (FAILED(result)) return fail("error.dialog", comError(result));
  ComPtr<IFileOpenDialog> dialog(created);
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // File-system paths only: a library or a phone's storage has no path the server could use.
  dialog->SetOptions(options | kind | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  if (!title.empty()) dialog->SetTitle(wideText(title).c_str());
  IShellItem* folder = nullptr;
  if (!startFolder.empty() &&
      SUCCEEDED(::SHCreateItemFromParsingName(wideText(startFolder).c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
    dialog->SetFolder(folder);
    folder->Release();
  }
  auto& open = openDialogs();
  {
    std::lock_guard lock(open.mutex);
    if (open.closed) return std::string{};
    open.threads.insert(::GetCurrentThreadId());
  }
  result = dialog->Show(nullptr);
  {
    std::lock_guard lock(open.mutex);
    open.threads.erase(::GetCurrentThreadId());
  }
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string{};
  if (FAILED(result)) return fail("error.dialog", comError(result));
  return chosenPath(*dialog);
}

// A window that owns what we put on the clipboard: without an owner, the system refuses the
// data. A message-only window of a predefined class needs no class of our own.
struct WindowDestroyer {
  void operator()(HWND window) const { ::DestroyWindow(window); }
};

}  // namespace

Result<void> openInBrowser(std::string_view url) {
  ComScope com;
  const std::wstring address = wideText(url);
  auto started =
      reinterpret_cast<intptr_t>(::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors, by the function's old convention.
  if (started <= 32) return fail("error.openURL", lastWindowsError());
  return {};
}

Result<std::string> chooseFolderDialog(std::string_view title, std::string_view startFolder) {
  return showDialog(title, startFolder, FOS_PICKFOLDERS);
}

Result<std::string> chooseFileDialog(std::string_view title) { return showDialog(title, "", FOS_FILEMUSTEXIST); }

void closeDialogs() {
  auto& open = openDialogs();
  while (true) {
    std::set<DWORD> threads;
    {
      std::lock_guard lock(open.mutex);
      open.closed = true;
      threads = open.threads;
    }
    if (threads.empty()) return;
    // A dialog may not have made its window yet: asked again until it has gone.
    for (DWORD thread : threads) ::EnumThreadWindows(thread, closeIfDialog, 0);
    std::this_thread::sleep_for(20ms);
  }
}

Result<void> copyToClipboard(std::string_view text) {
  const std::wstring wide = wideText(text);
  const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return fail("error.copy", lastWindowsError());
  std::memcpy(::GlobalLock(memory), wide.c_str(), bytes);
  ::GlobalUnlock(memory);
  std::unique_ptr<HWND__, WindowDestroyer> owner(
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
  // Another program may hold the clipboard for a moment.
  bool opened = false;
  for (int attempt = 0; owner && attempt < 50 && !opened; ++attempt) {
    opened = ::OpenClipboard(owner.get()) != 0;
    if (!opened) std::this_thread::sleep_for(10ms);
  }
  if (!opened) {
    auto error = lastWindowsError();
    ::GlobalFree(memory);
    return fail("error.copy", error);
  }
  ::EmptyClipboard();
  // Once placed, the memory is the system's.
  const bool placed = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  auto error = lastWindowsError();
  ::CloseClipboard();
  if (!placed) {
    ::GlobalFree(memory);
    return fail("error.copy", error);
  }
  return {};
}

}  // namespace tamso
