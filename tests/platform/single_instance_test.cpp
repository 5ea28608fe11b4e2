/*
 * Claims the per-user instance lock under a key unique to each test, then checks who may reach its
 * holder and who may pose as it. In the handover test this process plays both copies, while the
 * hostile cases speak to the socket directly, under the name that lockName rebuilds. Every message
 * is sent in full before acceptLaunch is asked about it, so no threads are needed. Playing another
 * user takes a forked child and root; without root those checks are skipped.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace tamso {
namespace {

constexpr uid_t kOtherUser = 65534;

std::string testKey() {
  return "tamso-test-" + std::to_string(::getpid()) + "-" +
         testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct LockName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The socket name the lock uses for this process's user.
LockName lockName(const std::string& key) {
  LockName lock;
  lock.address.sun_family = AF_UNIX;
  std::string name = key + "-" + std::to_string(::getuid());
  // The first byte stays zero, which puts the name in Linux's abstract namespace: no file is made,
  // and the name goes once its socket is closed.
  std::memcpy(lock.address.sun_path + 1, name.data(), name.size());
  // Every counted byte belongs to an abstract name, so the length must be exact: "k-1000" gives 2
  // + 1 + 6 = 9.
  lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return lock;
}

// Runs `body` in a child process as another user; returns its exit status.
int asOtherUser(const std::function<int()>& body) {
  pid_t child = ::fork();
  // The group changes first, as setgid would be refused once root is given up. _exit keeps the
  // child from running on into the parent's tests.
  if (child == 0) _exit(::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 ? body() : 99);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WEXITSTATUS(status);
}

int sendToLock(const LockName& lock, std::string_view message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&lock.address), lock.length) != 0) return 1;
  bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent ? 0 : 2;
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  auto first = claimInstance(testKey(), {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));

  auto second = claimInstance(testKey(), {"--open", "a folder\nwith a line break"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(std::get<InstanceLock>(*first).acceptLaunch());
}

TEST(SingleInstance, LockIsFreedWithItsHolder) {
  { ASSERT_TRUE(std::holds_alternative<InstanceLock>(claimInstance(testKey(), {}).value())); }
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(claimInstance(testKey(), {}).value()));
}

TEST(SingleInstance, IgnoresCutMessagesAndOtherUsers) {
  auto lock = claimInstance(testKey(), {});
  ASSERT_TRUE(lock);
  const auto& held = std::get<InstanceLock>(*lock);

  const LockName name = lockName(testKey());
  ASSERT_EQ(sendToLock(name, "/home/user\n--flag\n"), 0);
  EXPECT_FALSE(held.acceptLaunch()) << "a message without its end mark";

  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // The message is complete, so only its sender can be the reason for refusing it.
  ASSERT_EQ(asOtherUser([&] { return sendToLock(name, "/\n.\n"); }), 0);
  EXPECT_FALSE(held.acceptLaunch()) << "a complete message from another user";
}

TEST(SingleInstance, NeverHandsOverToAnotherUsersSquatter) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Built before the fork: after setuid, getuid would give 65534 and the squatter would take a
  // different name.
  const LockName name = lockName(testKey());
  pid_t squatter = ::fork();
  if (squatter == 0) {
    // Takes our name before we do, as any user on the machine could.
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) _exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) != 0 || ::listen(fd, 4) != 0)
      _exit(98);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  // Waits until the squatter is listening, or our claim could get the name first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // Checked only after the squatter is killed, since a failed ASSERT returns at once and would
  // leave it running.
  auto launch = claimInstance(testKey(), {});
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().key, "error.instanceLock");
}

}  // namespace
}  // namespace tamso
