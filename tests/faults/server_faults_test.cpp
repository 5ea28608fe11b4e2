#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "fault_support.hpp"
#include "platform/unique_fd.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Content in which every byte depends on its offset, so that a lost, repeated or misplaced
// piece shows; `seed` tells two sites' files apart.
std::string pattern(size_t size, unsigned char seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i ^ (i >> 8) ^ (i >> 16) ^ seed) & 0xff);
  return content;
}

// A small receive buffer keeps a slow reader's download in progress on the server, rather than
// parked whole in the kernel's buffers.
// `source` picks the loopback address the connection comes from.
UniqueFd connectLoopback(int port, int receiveBuffer = 0, uint32_t source = INADDR_LOOPBACK) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{.sin_family = AF_INET, .sin_port = 0};
  from.sin_addr.s_addr = htonl(source);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

struct Download {
  bool connected = false;
  size_t length = 0;    // Content-Length of a 200 answer
  size_t received = 0;  // body bytes that arrived
  bool intact = false;  // they are the start of one of the candidate contents
};

// GETs `target`, reading 64 KiB at a time with `pause` after each piece, so that slow clients
// are still downloading when the server changes under them; the body is checked as it comes
// against `candidates`. Reads until the server closes.
Download download(int port, std::string_view target, std::chrono::milliseconds pause,
                  const std::vector<const std::string*>& candidates) {
  Download result;
  UniqueFd fd = connectLoopback(port, 64 * 1024);
  if (!fd.valid()) return result;
  result.connected = true;
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string get = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL);
  std::string head;
  std::vector<const std::string*> matching = candidates;
  char piece[64 * 1024];
  for (ssize_t got; (got = ::recv(fd.get(), piece, sizeof piece, 0)) > 0;) {
    std::string_view data(piece, static_cast<size_t>(got));
    if (auto end = head.find("\r\n\r\n"); end == std::string::npos) {
      head.append(data);
      end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      data = std::string_view(piece + got - (head.size() - end - 4), head.size() - end - 4);
      head.resize(end + 4);
      if (!head.starts_with("HTTP/1.1 200")) return result;
      if (auto length = head.find("Content-Length: "); length != std::string::npos) {
        result.length = std::stoull(head.substr(length + 16));
      }
    }
    std::erase_if(matching, [&](const std::string* content) {
      return content->compare(result.received, data.size(), data) != 0;
    });
    result.received += data.size();
    std::this_thread::sleep_for(pause);
  }
  result.intact = !matching.empty();
  return result;
}

TEST(ServerFaults, SwapAndStopDuringDownloadsLoseNoByteAndLeakNoDescriptor) {
  constexpr size_t kSize = 24 << 20;
  constexpr int kClients = 20;
  test::TempDir first;
  test::TempDir second;
  const std::string firstContent = pattern(kSize, 1);
  const std::string secondContent = pattern(kSize, 2);
  first.write("big.bin", firstContent);
  second.write("big.bin", secondContent);
  const int descriptorsBefore = test::openDescriptors();

  std::vector<std::vector<Download>> downloads(kClients);
  {
    ServerManager manager(test::catalogs(), test::faultSetup());
    auto started = manager.StartProject(first.path().native(), {.mode = "static"});
    ASSERT_FALSE(started.error) << started.error->text();
    int port = static_cast<int>(started.value.port);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // Client i pauses i/2 ms per piece: the fast ones finish, the slowest outlast the stop.
      clients.emplace_back([&, i] {
        for (int n = 0; n < 3; ++n) {
          downloads[i].push_back(
              download(port, "/big.bin", std::chrono::milliseconds(i / 2), {&firstContent, &secondContent}));
          if (!downloads[i].back().connected) break;
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    auto swapped = manager.StartProject(second.path().native(), {.mode = "static"});
    EXPECT_FALSE(swapped.error);
    std::this_thread::sleep_for(300ms);
    manager.Stop();
    for (auto& client : clients) client.join();
  }

  int complete = 0;
  int cut = 0;
  for (const auto& client : downloads) {
    for (const Download& got : client) {
      if (!got.connected || got.length == 0) continue;
      EXPECT_EQ(got.length, kSize);
      EXPECT_LE(got.received, got.length);
      EXPECT_TRUE(got.intact) << "a download of " << got.received << " bytes differs from both files";
      got.received == got.length ? ++complete : ++cut;
    }
  }
  std::cout << "[ figures  ] downloads complete " << complete << ", cut by the stop " << cut << "\n";
  EXPECT_GT(complete, 0);
  EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
}

TEST(ServerFaults, SlowHeaderConnectionsDoNotHoldUpARequest) {
  test::TempDir site;
  site.write("index.html", "hello");
  ServerManager manager(test::catalogs(), test::faultSetup());
  auto started = manager.StartProject(site.path().native(), {.mode = "static"});
  ASSERT_FALSE(started.error) << started.error->text();
  int port = static_cast<int>(started.value.port);

  // From two other addresses, each within the cap on connections from one client.
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 500; ++i) {
    UniqueFd fd = connectLoopback(port, 0, INADDR_LOOPBACK + 1 + i % 2);
    ASSERT_TRUE(fd.valid()) << "connection " << i;
    ::send(fd.get(), "GET /index.ht", 13, MSG_NOSIGNAL);
    stalled.push_back(std::move(fd));
  }
  auto begin = std::chrono::steady_clock::now();
  auto reply = test::request(port, "GET", "/index.html");
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  std::cout << "[ figures  ] answered in " << took.count() << " ms beside 500 stalled connections\n";
}

// Root passes over permission bits, so the starts run in a child that has dropped to an
// unprivileged user.
TEST(ServerFaults, UnreadableProjectFoldersAreRefusedAtStart) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("locked/index.html", "x");
  dir.write("closed/site/index.html", "x");
  ::chmod((dir.path() / "locked").c_str(), 0);
  ::chmod((dir.path() / "closed").c_str(), 0);
  const std::pair<std::string, const char*> cases[] = {
      {"locked", "static"},
      {"locked", "auto"},
      {"closed/site", "static"},
  };
  (void)test::catalogs();  // loaded before the fork
  std::string outcomes = test::asUnprivileged([&] {
    ServerManager manager(test::catalogs(), test::faultSetup());
    std::string result;
    for (const auto& [folder, mode] : cases) {
      auto started = manager.StartProject((dir.path() / folder).native(), {.mode = mode});
      result += (started.error ? started.error->text() : "started") + (started.value.running ? " running\n" : "\n");
    }
    return result;
  });
  EXPECT_EQ(outcomes, "error.folderRead\nerror.folderRead\nerror.folderOpen\n");
}

TEST(ServerFaults, AFolderDeletedWhileServedAnswers404AndTheServerKeepsRunning) {
  test::TempDir dir;
  fs::path site = dir.makeDir("site");
  dir.write("site/index.html", "home");
  dir.write("site/sub/page.html", "page");
  ServerManager manager(test::catalogs(), test::faultSetup());
  auto started = manager.StartProject(site.native(), {.mode = "static"});
  ASSERT_FALSE(started.error) << started.error->text();
  int port = static_cast<int>(started.value.port);
  ASSERT_EQ(test::request(port, "GET", "/").body, "home");

  fs::remove_all(site);
  for (const char* target : {"/", "/index.html", "/sub/", "/sub/page.html", "/missing.css"}) {
    EXPECT_EQ(test::request(port, "GET", target).status, 404) << target;
  }
  ServerState state = manager.State();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.error, "");
  EXPECT_EQ(state.port, port);
}

}  // namespace
}  // namespace tamso
