/*
 * Checks how the update manifest is fetched and judged over HTTPS, against a scripted local
 * server. A test sets up routes, builds settings that trust the server's own authority, and calls
 * fetchManifest for the raw body or error, or checkUpdates for the resulting status. A failed
 * fetch reaches the caller of checkUpdates as a plain "no update", so the tests read the exact
 * reason from fetchManifest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/https_test_server.hpp"
#include "app/update.hpp"

namespace tamso {
namespace {

using test::HttpsTestServer;
using Json = nlohmann::json;

// The one channel entry is published and the schema is 1, so a case can be turned down only for
// its product, channel or version.
std::string manifest(std::string_view product, std::string_view channel, std::string_view version) {
  Json channels{{channel, {{"version", version}, {"published", true}}}};
  return Json{{"schemaVersion", 1}, {"product", product}, {"channels", channels}}.dump();
}

Json ok(std::string body) { return {{"status", 200}, {"body", std::move(body)}}; }

// Routes are fixed before the server has a port, so absolute locations on this server carry
// "{port}" in place of a number.
Json redirect(int status, std::string location) { return {{"status", status}, {"headers", {{"Location", location}}}}; }

// The running version is fixed at 1.0.0, so 1.0.1 is an update and 1.0.0 is not. The authority
// file lies in the server's temporary folder, so the settings are of use only while the server
// lives.
UpdateCheckSettings settingsFor(const HttpsTestServer& server, std::string_view path, std::string edition = "free") {
  return {.manifestUrl = server.url("localhost", path),
          .currentVersion = "1.0.0",
          .edition = std::move(edition),
          .caFile = server.caFile()};
}

TEST(UpdateCheck, JudgesWhatTheServerAnswers) {
  // The one status expected for every refusal: no update, an empty latest, and no trace of the
  // reason.
  const UpdateStatus none{.current = "1.0.0"};
  HttpsTestServer server({
      {"/newer.json", ok(manifest("Tamso Server", "website", "1.0.1"))},
      {"/equal.json", ok(manifest("Tamso Server", "website", "1.0.0"))},
      {"/invalid.json", ok(manifest("Tamso Server", "website", "1.0.1-beta"))},
      {"/product.json", ok(manifest("Tamso server", "website", "1.0.1"))},
      {"/store.json", ok(manifest("Tamso Server", "store", "1.0.1"))},
      {"/not-modified.json", {{"status", 304}}},
      {"/missing.json", {{"status", 404}, {"body", manifest("Tamso Server", "website", "1.0.1")}}},
  });
  struct Case {
    const char* path;
    const char* edition;
    UpdateStatus expected;
  };
  // The edition selects the channel: /store.json offers 1.0.1 to the store edition and nothing to
  // the free one, and /newer.json does the reverse.
  for (const auto& [path, edition, expected] : {
           Case{"/newer.json", "free", {.available = true, .current = "1.0.0", .latest = "1.0.1"}},
           Case{"/equal.json", "free", none},
           Case{"/invalid.json", "free", none},
           Case{"/product.json", "free", none},
           Case{"/store.json", "free", none},
           Case{"/store.json", "store", {.available = true, .current = "1.0.0", .latest = "1.0.1"}},
           Case{"/newer.json", "store", none},
           Case{"/not-modified.json", "free", none},
           Case{"/missing.json", "free", none},
       }) {
    EXPECT_EQ(checkUpdates(settingsFor(server, path, edition)), expected) << path << " in edition " << edition;
  }
  // The body behind this 404 is a valid, newer manifest, which leaves the status as the only
  // ground for refusing it.
  EXPECT_EQ(fetchManifest(settingsFor(server, "/missing.json")).error().detail, "unexpected status: 404");

  auto requests = server.requests();
  // Reading front() of an empty list is undefined, so the test has to stop here instead of going
  // on.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["headers"].value("Cache-Control", ""), "no-cache");
}

TEST(UpdateCheck, RefusesAServerItDoesNotTrust) {
  HttpsTestServer server(Json::object({{"/version.json", ok(manifest("Tamso Server", "website", "2.0.0"))}}));
  auto settings = settingsFor(server, "/version.json");
  // Shows that route and manifest work with the test authority, so the refusal below can come only
  // from the changed trust setting.
  ASSERT_TRUE(fetchManifest(settings)) << "the test authority is trusted";
  settings.caFile.clear();  // the system's trust store knows nothing of the test authority
  EXPECT_FALSE(checkUpdates(settings).available);
}

TEST(UpdateCheck, ReadsAtMost256KiBOfBody) {
  // 256 * 1024 bytes.
  constexpr std::size_t limit = 262'144;
  std::string atLimit = manifest("Tamso Server", "website", "1.0.1");
  atLimit.resize(limit, ' ');  // trailing white space keeps it valid JSON
  // The extra space makes 262,145 bytes, the smallest body that must be refused.
  HttpsTestServer server({{"/at-limit.json", ok(atLimit)}, {"/over-limit.json", ok(atLimit + " ")}});

  auto body = fetchManifest(settingsFor(server, "/at-limit.json"));
  ASSERT_TRUE(body) << body.error().text();
  // Equal sizes show that a body of exactly the limit is accepted and not cut short.
  EXPECT_EQ(body->size(), limit);
  EXPECT_TRUE(checkUpdates(settingsFor(server, "/at-limit.json")).available);

  EXPECT_EQ(fetchManifest(settingsFor(server, "/over-limit.json")).error().detail, "manifest too large");
  EXPECT_FALSE(checkUpdates(settingsFor(server, "/over-limit.json")).available);
}

// Redirects are judged before they are followed; the server logs which paths were asked for.
TEST(UpdateCheck, FollowsOnlyFourRedirectsOverHttpsOnTheSameHost) {
  const std::string body = manifest("Tamso Server", "website", "1.0.1");
  HttpsTestServer server({
      {"/plain", redirect(302, "http://localhost:{port}/target")},
      {"/other-host", redirect(302, "https://127.0.0.1:{port}/target")},
      {"/other-port", redirect(302, "https://localhost:1/target")},
      {"/same-host", redirect(302, "https://localhost:{port}/target")},
      {"/target", ok(body)},
      // Four redirects, relative and absolute, through every redirect status.
      {"/four/0", redirect(301, "/four/1")},
      {"/four/1", redirect(302, "2")},
      {"/four/2", redirect(303, "https://localhost:{port}/four/3")},
      {"/four/3", redirect(307, "/four/4")},
      {"/four/4", ok(body)},
      {"/five/0", redirect(301, "/five/1")},
      {"/five/1", redirect(302, "/five/2")},
      {"/five/2", redirect(303, "/five/3")},
      {"/five/3", redirect(307, "/five/4")},
      {"/five/4", redirect(308, "/five/5")},
      {"/five/5", ok(body)},
  });
  // asked holds the paths the server must have logged, in order, so a refused redirect shows as a
  // target that was not requested. From /five/0 the paths 0 to 4 are asked for; the answer of
  // /five/4 is the fifth redirect, so /five/5 stays out of the list.
  struct Case {
    const char* start;
    bool followed;
    std::vector<std::string> asked;
  };
  for (const auto& [start, followed, asked] : {
           Case{"/plain", false, {"/plain"}},
           Case{"/other-host", false, {"/other-host"}},
           Case{"/other-port", false, {"/other-port"}},
           Case{"/same-host", true, {"/same-host", "/target"}},
           Case{"/four/0", true, {"/four/0", "/four/1", "/four/2", "/four/3", "/four/4"}},
           Case{"/five/0", false, {"/five/0", "/five/1", "/five/2", "/five/3", "/five/4"}},
       }) {
    // The log grows across the cases, so its length before the fetch marks where this case begins.
    // The first three cases log one request each, so /same-host reads from index 3.
    std::size_t before = server.requests().size();
    auto fetched = fetchManifest(settingsFor(server, start));
    if (followed) {
      // A failed fetch compares as an empty body, and the message then carries its reason.
      EXPECT_EQ(fetched.value_or(""), body) << start << ": " << (fetched ? "" : fetched.error().text());
    } else {
      // A redirect followed by mistake yields the text "fetched", so the comparison fails without
      // reading an error that is not there.
      EXPECT_EQ(fetched ? "fetched" : fetched.error().detail, "unexpected redirect") << start;
    }
    auto requests = server.requests();
    std::vector<std::string> paths;
    for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(before); request != requests.end(); ++request) {
      paths.push_back((*request)["path"]);
    }
    EXPECT_EQ(paths, asked) << start;
  }
}

TEST(UpdateCheck, GivesUpOnAServerThatNeverAnswers) {
  HttpsTestServer server(Json::object({{"/hang", {{"hang", true}}}}));
  // A steady clock is not moved by changes to the system time, so the measured wait stays true.
  auto started = std::chrono::steady_clock::now();
  auto status = checkUpdates(settingsFor(server, "/hang"));
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::cout << "never-answering server: the check returned after " << took.count() << " s\n";
  // Giving up counts as no update, with the running version still reported.
  EXPECT_EQ(status, UpdateStatus{.current = "1.0.0"});
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tamso
