#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "locale/catalogs.hpp"
#include "locale/localizer.hpp"

namespace tamso {
namespace {

std::string readSource(std::string_view tag) {
  std::ifstream in(std::string(TAMSO_SOURCE_DIR) + "/frontend/src/locales/" + std::string(tag) + ".json",
                   std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The "{name}" placeholders of a text, in order of name.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{\w+\})");
  std::vector<std::string> names(std::sregex_token_iterator(text.begin(), text.end(), placeholder), {});
  std::ranges::sort(names);
  return names;
}

// The catalog files are shared with the page and edited by translators: their format is checked
// byte for byte so that a stray editor setting shows up here.
TEST(CatalogFiles, AllHoldTheSameKeysInOrderInTheAgreedFormat) {
  std::vector<std::string> englishKeys;
  std::map<std::string, std::vector<std::string>> englishPlaceholders;
  for (std::string_view tag : kLanguageTags) {
    SCOPED_TRACE(std::string(tag));
    std::string raw = readSource(tag);
    ASSERT_FALSE(raw.empty());
    EXPECT_FALSE(raw.starts_with("\xEF\xBB\xBF")) << "byte-order mark";
    auto catalog = nlohmann::ordered_json::parse(raw, nullptr, false);
    ASSERT_TRUE(catalog.is_object());
    std::string expected = catalog.dump(2, ' ', /*ensure_ascii=*/false);
    std::string crlf;
    for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(raw, crlf + "\r\n") << "two-space indentation and CR LF line ends";

    std::vector<std::string> keys;
    for (const auto& [key, value] : catalog.items()) {
      keys.push_back(key);
      ASSERT_TRUE(value.is_string()) << key;
      EXPECT_FALSE(value.get<std::string>().empty()) << key;
      // A translation that loses or renames a placeholder shows the raw "{name}" or drops a value.
      if (tag == "en") englishPlaceholders[key] = placeholders(value);
      EXPECT_EQ(placeholders(value), englishPlaceholders[key]) << key;
    }
    EXPECT_EQ(keys.size(), 199u);
    if (tag == "en") englishKeys = keys;
    EXPECT_EQ(keys, englishKeys);

    std::string running = catalog["running"];
    size_t first = running.find("{port}");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(running.find("{port}", first + 1), std::string::npos);
  }
}

TEST(Catalogs, EmbeddedCatalogsLoad) {
  auto catalogs = loadCatalogs();
  ASSERT_TRUE(catalogs) << catalogs.error().text();
  // Every embedded catalog holds all the keys of the files (checked above against English).
  for (const auto& catalog : catalogs->byLanguage) EXPECT_EQ(catalog.size(), 199u);
}

TEST(ResolveLanguage, MapsAnyTagOntoASupportedOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"ja-JP", "ja"},
      {"EN-us", "en"},
      {"pt_BR", "pt"},
      {"pt-PT", "pt"},
      {"zh", "zh-Hans"},
      {"zh-SG", "zh-Hans"},
      {"zh_TW", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-MO", "zh-Hant"},
      {"zh-Hans-HK", "zh-Hans"},
      {"zh-Hans-TW", "zh-Hans"},
      {"zh-Hant", "zh-Hant"},
      {"zh-hant-cn", "zh-Hant"},
      {"de-DE", "en"},
      {"", "en"},
      {"auto", "en"},
      {"fr-CA", "fr"},
      {"hi", "hi"},
      {"pl-PL", "pl"},
      {"-", "en"},
  };
  for (auto [tag, expected] : cases) EXPECT_EQ(resolveLanguage(tag), expected) << tag;
}

TEST(PreferredLanguage, TakesTheMostWantedSupportedLanguageOfAnAcceptLanguageList) {
  const std::pair<const char*, const char*> cases[] = {
      {"fr-FR,fr;q=0.9,en-US;q=0.8,en;q=0.7", "fr"},
      {"de-DE,de;q=0.9,pt-BR;q=0.8,en;q=0.7", "pt"},  // German is not offered: the next wish is
      {"en;q=0.5, ja;q=0.9", "ja"},                   // weights, not order, decide
      {"zh-TW,zh;q=0.9", "zh-Hant"},
      {"ZH-hans-CN", "zh-Hans"},
      {"hi;q=0.8,pl;q=0.8", "hi"},  // the earlier of equals
      {"ja;q=0, fr;q=0.1", "fr"},   // q=0 means "not this one"
      {"pl;q=abc, en-GB", "en"},    // an unreadable weight leaves its entry out
      {"de, *;q=0.5", "en"},
      {"", "en"},
  };
  for (auto [header, expected] : cases) EXPECT_EQ(preferredLanguage(header), expected) << header;
}

TEST(Localizer, FallsBackToEnglishThenToTheGenericText) {
  auto catalogs = loadCatalogs();
  ASSERT_TRUE(catalogs);
  Localizer localizer(*catalogs);
  EXPECT_EQ(localizer.current(), "en");
  EXPECT_EQ(localizer.text("no.suchKey"), "The operation could not be completed. Please try again.");
  localizer.set("fr-CA");
  EXPECT_EQ(localizer.current(), "fr");
  EXPECT_EQ(localizer.text("stopped"), catalogs->byLanguage[4].at("stopped"));
  EXPECT_NE(localizer.text("stopped"), catalogs->byLanguage[0].at("stopped"));
  EXPECT_EQ(localizer.text("no.suchKey"), "The operation could not be completed. Please try again.");
}

TEST(Localizer, EmptyTextCountsAsMissing) {
  Catalogs catalogs;
  catalogs.byLanguage[0] = {{"stopped", "Stopped."}, {"error.generic", "Generic."}};
  catalogs.byLanguage[1] = {{"stopped", ""}};
  Localizer localizer(catalogs);
  localizer.set("ja");
  EXPECT_EQ(localizer.text("stopped"), "Stopped.");
}

}  // namespace
}  // namespace tamso
