// The desktop services of the Windows shell that can run unattended: the clipboard, and the
// closing of a dialog nobody answers. Opening the default browser is left out: under Wine it
// would start the build machine's own browser.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/desktop.hpp"
#include "support/wine.hpp"

namespace tamso {
namespace {

std::wstring clipboardText() {
  std::wstring text;
  if (!::OpenClipboard(nullptr)) return L"(not opened)";
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    text = static_cast<const wchar_t*>(::GlobalLock(data));
    ::GlobalUnlock(data);
  }
  ::CloseClipboard();
  return text;
}

TEST(DesktopWindows, CopiedTextStaysOnTheClipboard) {
  ASSERT_TRUE(copyToClipboard("http://192.168.1.20:8080/caf\xc3\xa9 \xe4\xb8\xad"));
  EXPECT_EQ(clipboardText(), L"http://192.168.1.20:8080/caf\u00e9 \u4e2d");
  ASSERT_TRUE(copyToClipboard(""));
  EXPECT_EQ(clipboardText(), L"");
}

TEST(DesktopWindows, ClosingAnswersAnOpenDialogAsCancelledAndLaterOnesAtOnce) {
  // scripts/test gives the Wine tests a virtual display.
  if (test::underWine() && !std::getenv("DISPLAY")) GTEST_SKIP() << "Wine shows windows on an X display only";
  auto chosen = std::async(std::launch::async, [] { return chooseFolderDialog("Choose a folder", "C:\\"); });
  HWND shown = nullptr;
  for (int wait = 0; wait < 1000 && !shown; ++wait) {
    shown = ::FindWindowW(L"#32770", L"Choose a folder");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  closeDialogs();
  EXPECT_NE(shown, nullptr) << "the dialog never opened";
  auto answer = chosen.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "");
  auto later = chooseFileDialog("Choose a file");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "");
}

}  // namespace
}  // namespace tamso
