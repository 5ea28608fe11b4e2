// The Windows single-instance lock: a mutex of the session, and a pipe of the session where a
// second launch hands over. Both copies are played by this process, which Windows allows: the
// mutex is found by its name and the pipe is opened as any other process would.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/single_instance.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

std::string testKey() {
  return "tamso-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The pipe the lock listens on, named as the lock names it.
std::wstring pipeName(const std::string& key) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + std::wstring(key.begin(), key.end()) + L"-" + std::to_wstring(session);
}

// Opens the lock's pipe once it takes a client (it is busy while it reads another), writes
// `message` and returns the still open handle; nothing when it never does.
HANDLE knock(const std::string& key, std::string_view message) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE pipe = ::CreateFileW(pipeName(key).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
      return pipe;
    }
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(SingleInstanceWindows, SecondLaunchHandsOverToTheFirst) {
  auto first = claimInstance(testKey(), {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));

  auto second = claimInstance(testKey(), {"--open", "a folder\nwith a line break", "\xc3\xa9t\xc3\xa9"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(std::get<InstanceLock>(*first).awaitLaunch());
}

TEST(SingleInstanceWindows, LockIsFreedWithItsHolder) {
  { ASSERT_TRUE(std::holds_alternative<InstanceLock>(claimInstance(testKey(), {}).value())); }
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(claimInstance(testKey(), {}).value()));
}

TEST(SingleInstanceWindows, CutMessagesAreIgnoredAndCloseEndsTheWait) {
  auto claimed = claimInstance(testKey(), {});
  ASSERT_TRUE(claimed);
  auto& lock = std::get<InstanceLock>(*claimed);
  auto waited = std::async(std::launch::async, [&lock] { return lock.awaitLaunch(); });

  HANDLE cut = knock(testKey(), "C:\\\n--flag\n");
  ASSERT_NE(cut, nullptr);
  ::CloseHandle(cut);
  // The pipe takes a client again only once the lock has read the cut message and waits on.
  HANDLE next = knock(testKey(), "");
  ASSERT_NE(next, nullptr);
  lock.close();
  EXPECT_FALSE(waited.get()) << "the cut message counted as a launch";
  ::CloseHandle(next);
  EXPECT_FALSE(lock.awaitLaunch()) << "closed for good";
}

}  // namespace
}  // namespace tamso
