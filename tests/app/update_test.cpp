/*
 * Checks the update rules that need no network: splitting a version into four numbers, comparing
 * two versions, judging a manifest body and serialising the status. The steps build on one
 * another, since a manifest's version has to parse and compare as newer before it is offered. Text
 * the parser refuses must therefore give no update further up as well. The larger tests walk
 * through tables of cases, and the failure message tells which row broke.
 */
#include "app/update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tamso {
namespace {

TEST(VersionParts, ReadsThreeOrFourNumericParts) {
  EXPECT_EQ(versionParts("1.2.3"), (VersionParts{1, 2, 3, 0}));
  EXPECT_EQ(versionParts("01.0.0"), (VersionParts{1, 0, 0, 0}));
  // 2^64 - 1, the largest number a part can hold.
  EXPECT_EQ(versionParts("1.0.0.18446744073709551615"), (VersionParts{1, 0, 0, UINT64_MAX}));
}

TEST(VersionParts, RefusesEveryOtherForm) {
  // 18446744073709551616 is one more than 64 bits can hold. The last two texts contain an
  // Arabic-Indic and a full-width digit one, which Unicode counts as digits but a version must
  // not.
  for (std::string text : {"", "1.1", "1.0.0-beta", "v1.1.0", "1.1.0.0.0", "1..0", "+1.0.0", "-1.0.0", "1.0.0.",
                           ".1.0.0", "1.0. 0", "1.0.0 ", "1.0.0.18446744073709551616", "1.\u0661.0", "1.\uff11.0"}) {
    auto parts = versionParts(text);
    EXPECT_FALSE(parts) << text;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only where there is
    // one.
    if (!parts) {
      EXPECT_EQ(parts.error().detail, "invalid version") << text;
    }
    // An unreadable version on either side means no update, even when the other side is 9.9.9.
    EXPECT_FALSE(newerVersion(text, "1.0.0")) << text;
    EXPECT_FALSE(newerVersion("9.9.9", text)) << "running " << text;
  }
  // A part beyond 64 bits keeps the number parser's reason.
  EXPECT_EQ(versionParts("18446744073709551616.0.0").error().cause,
            std::make_error_code(std::errc::result_out_of_range));
}

TEST(NewerVersion, ComparesPartsAsNumbers) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (auto [candidate, current, newer] : {
           Case{"1.0.1", "1.0.0", true},
           Case{"1.0.0", "1.0.0", false},
           Case{"1.0.0", "1.0.1", false},
           Case{"1.0.0.1", "1.0.0", true},
           Case{"1.0.0.0", "1.0.0", false},
           Case{"1.10.0", "1.9.0", true},
           Case{"1.9.0", "1.10.0", false},
           Case{"01.0.0", "1.0.0", false},
           Case{"2.0.0", "1.99.99.99", true},
           Case{"1.0.0.18446744073709551615", "1.0.0.18446744073709551614", true},
       }) {
    EXPECT_EQ(newerVersion(candidate, current), newer) << candidate << " against " << current;
  }
}

// Wraps the channels in a valid envelope; schema is a parameter so that a case can ask for a
// number other than the accepted 1.
std::string manifest(std::string_view product, const nlohmann::json& channels, int schema = 1) {
  return nlohmann::json{{"schemaVersion", schema}, {"product", product}, {"channels", channels}}.dump();
}

nlohmann::json channel(std::string_view version, bool published = true) {
  return {{"version", version}, {"published", published}};
}

TEST(EvaluateManifest, OffersOnlyANewerVersionPublishedOnTheEditionsChannel) {
  const UpdateStatus none{.available = false, .current = "1.0.0", .latest = ""};
  // The offer repeats the manifest's own spelling: a published 01.0.1 comes back as "01.0.1",
  // although it compares as 1.0.1.
  auto offered = [](std::string latest) {
    return UpdateStatus{.available = true, .current = "1.0.0", .latest = latest};
  };
  struct Case {
    const char* name;
    std::string body;
    const char* edition;
    UpdateStatus expected;
  };
  // Bodies built with manifest() are well formed and can be refused for their content alone. The
  // raw texts cover what the helper cannot build, such as a missing schemaVersion, a number or
  // flag given as text, or keys in another case. Key names match in any case, while the product
  // name must match exactly. The store edition reads the store channel, and both free and trial
  // read website.
  const Case cases[] = {
      {"newer on website", manifest("Tamso Server", {{"website", channel("1.0.1")}}), "free", offered("1.0.1")},
      {"latest as published", manifest("Tamso Server", {{"website", channel("01.0.1")}}), "free", offered("01.0.1")},
      {"same version", manifest("Tamso Server", {{"website", channel("1.0.0")}}), "free", none},
      {"newer on store", manifest("Tamso Server", {{"store", channel("1.0.1")}}), "store", offered("1.0.1")},
      {"store only, free edition", manifest("Tamso Server", {{"store", channel("2.0.0")}}), "free", none},
      {"website only, store edition", manifest("Tamso Server", {{"website", channel("2.0.0")}}), "store", none},
      {"other editions read website", manifest("Tamso Server", {{"website", channel("1.1.0")}}), "trial",
       offered("1.1.0")},
      {"unpublished", manifest("Tamso Server", {{"website", channel("2.0.0", false)}}), "free", none},
      {"invalid published version", manifest("Tamso Server", {{"website", channel("1.1")}}), "free", none},
      {"product differs in case", manifest("tamso server", {{"website", channel("2.0.0")}}), "free", none},
      {"other product", manifest("Tamso Server Pro", {{"website", channel("2.0.0")}}), "free", none},
      {"schema 2", manifest("Tamso Server", {{"website", channel("2.0.0")}}, 2), "free", none},
      {"schema missing", R"({"product":"Tamso Server","channels":{"website":{"version":"2.0.0","published":true}}})",
       "free", none},
      {"schema as text", R"({"schemaVersion":"1","product":"Tamso Server",
          "channels":{"website":{"version":"2.0.0","published":true}}})",
       "free", none},
      {"published as text", R"({"schemaVersion":1,"product":"Tamso Server",
          "channels":{"website":{"version":"2.0.0","published":"true"}}})",
       "free", none},
      {"keys in any case", R"({"SCHEMAVERSION":1,"Product":"Tamso Server","extra":[1,2],
          "Channels":{"WebSite":{"Version":"2.0.0","PUBLISHED":true,"notes":"x"}}})",
       "free", offered("2.0.0")},
      {"no channels", R"({"schemaVersion":1,"product":"Tamso Server"})", "free", none},
      {"not JSON", "schemaVersion=1", "free", none},
      {"JSON array", "[1]", "free", none},
      {"empty", "", "free", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateManifest(c.body, "1.0.0", c.edition), c.expected) << c.name;
  }
  // An invalid running version never sees an update.
  EXPECT_FALSE(evaluateManifest(manifest("Tamso Server", {{"website", channel("2.0.0")}}), "1.0", "free").available);
}

TEST(UpdateStatus, SerialisesItsKeysInOrder) {
  // ordered_json keeps keys in the order they were added, so the expected text pins down the order
  // the conversion uses.
  nlohmann::ordered_json json = UpdateStatus{.available = true, .current = "1.0.0", .latest = "1.0.1"};
  EXPECT_EQ(json.dump(), R"({"available":true,"current":"1.0.0","latest":"1.0.1"})");
  // With no update, latest stays in the output as an empty string, so a reader of the JSON finds
  // the same keys either way.
  json = UpdateStatus{.current = "1.0.0"};
  EXPECT_EQ(json.dump(), R"({"available":false,"current":"1.0.0","latest":""})");
}

}  // namespace
}  // namespace tamso
