// The HTTPS client's own limits, which need no server: https only, and the deadline. What it does
// with a real server's answers is tested through the update check.
#include "platform/https_get.hpp"

#include <gtest/gtest.h>

namespace tamso {
namespace {

using namespace std::chrono_literals;

TEST(HttpsClient, RefusesOtherSchemesAndGivesUpAtTheDeadline) {
  auto client = HttpsClient::open("");
  ASSERT_TRUE(client) << client.error().text();
  const auto soon = std::chrono::steady_clock::now() + 5s;
  const struct {
    const char* url;
    std::chrono::steady_clock::time_point deadline;
    const char* key;
  } cases[] = {
      {"http://127.0.0.1:1/version.json", soon, "error.httpsFailed"},
      {"ftp://127.0.0.1:1/version.json", soon, "error.httpsFailed"},
      {"https://127.0.0.1:1/version.json", soon, "error.httpsFailed"},  // nothing listens there
      {"https://127.0.0.1:1/version.json", std::chrono::steady_clock::now() - 1s, "error.httpsTimeout"},
  };
  for (const auto& [url, deadline, key] : cases) {
    auto answer = (*client)->get(url, {}, 1024, deadline);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().key, key) << url << ": " << answer.error().text();
  }
}

#ifdef _WIN32
TEST(HttpsClient, TrustsOnlyTheSystemsStoreOnWindows) {
  auto client = HttpsClient::open("C:\\authority.pem");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().key, "error.httpsSetup");
}
#endif

}  // namespace
}  // namespace tamso
