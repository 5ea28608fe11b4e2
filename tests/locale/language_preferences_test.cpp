/*
 * Runs LanguagePreferences on a settings.json in a temporary folder and checks that three things
 * agree: the settings it returns, the text in the file and the language of the Localizer it was
 * given. The settings are a pair, the choice ("auto" or a tag) and the language in use, which for
 * "auto" comes from the system tag passed to the constructor. Other settings share the file, so
 * storeSetting and storedSetting are run against it too. The last test swaps environment variables
 * to see where the path and the system tag come from.
 */
#include "locale/language_preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/user_folders.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

// The static is loaded on the first call and outlives the fixtures, which hand this reference to
// their Localizer.
const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

using test::readFile;

// GoogleTest builds a new fixture for each test, so each starts with its own folder and Localizer.
// The TamsoServer folder does not exist until a test writes into it or a choice is stored.
class Preferences : public ::testing::Test {
 protected:
  Preferences() : localizer_(catalogs()) {}
  std::filesystem::path settings() const { return folder_.path() / "TamsoServer" / "settings.json"; }
  test::TempDir folder_;
  Localizer localizer_;
};

TEST_F(Preferences, StoredChoiceOrTheSystemLanguage) {
  struct Case {
    const char* stored;  // nullptr: no file
    const char* system;
    LanguageSettings expected;
  };
  // A stored tag has to match a supported one exactly, while the system tag is matched loosely:
  // "zh-hant" in the file counts as "auto", and "fr-FR" then gives "fr". A value of the wrong type
  // or unreadable JSON ends the same way, without an error.
  const Case cases[] = {
      {nullptr, "ja-JP", {"auto", "ja"}},
      {R"({"language":"auto"})", "pt-BR", {"auto", "pt"}},
      {R"({"language":"zh-Hant","other":1})", "en-US", {"zh-Hant", "zh-Hant"}},
      {R"({"language":"zh-hant"})", "fr-FR", {"auto", "fr"}},
      {R"({"language":7})", "de-DE", {"auto", "en"}},
      {"not json", "hi-IN", {"auto", "hi"}},
  };
  for (const auto& c : cases) {
    // Clears what the row before left, so that a nullptr row really has no file. Removing a
    // missing file is no error.
    std::filesystem::remove(settings());
    if (c.stored) folder_.write("TamsoServer/settings.json", c.stored);
    LanguagePreferences preferences(settings(), c.system, localizer_);
    EXPECT_EQ(preferences.get(), c.expected) << (c.stored ? c.stored : "no file");
  }
}

TEST_F(Preferences, SetStoresCompactlyAndAppliesAtOnce) {
  // German has no catalog, so "auto" has to end at "en" below, which can't be mistaken for the
  // "ja" set first.
  LanguagePreferences preferences(settings(), "de-DE", localizer_);
  auto japanese = preferences.set("ja");
  ASSERT_FALSE(japanese.error);
  EXPECT_EQ(japanese.value, (LanguageSettings{"ja", "ja"}));
  EXPECT_EQ(readFile(settings()), R"({"language":"ja"})");
  EXPECT_EQ(localizer_.current(), "ja");
  EXPECT_EQ(preferences.get(), japanese.value);
  auto automatic = preferences.set("auto");
  EXPECT_EQ(automatic.value, (LanguageSettings{"auto", "en"}));
#ifndef _WIN32  // on Windows the user's own data folder keeps it private
  // The mask drops the file type bits from st_mode and leaves the permissions: the folder made by
  // set() is open to its owner alone.
  struct stat info {};
  ASSERT_EQ(::stat(settings().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
}

TEST_F(Preferences, TheLanguageAndOtherSettingsKeepEachOther) {
  folder_.write("TamsoServer/settings.json", R"({"language":"pl","httpsOnNetwork":true})");
  LanguagePreferences preferences(settings(), "en", localizer_);
  ASSERT_FALSE(preferences.set("ja").error);
  EXPECT_EQ(storedSetting(settings(), "httpsOnNetwork"), true);
  ASSERT_TRUE(storeSetting(settings(), "httpsOnNetwork", false));
  EXPECT_EQ(storedSetting(settings(), "language"), "ja");
  EXPECT_EQ(storedSetting(settings(), "httpsOnNetwork"), false);
  EXPECT_TRUE(storedSetting(folder_.path() / "missing.json", "language").is_null());

  // Changes of two settings at once: each one's last value stays, neither undoes the other.
  auto toggle = [&](std::string_view key) {
    // The last round stores 39 under either key. An ASSERT in a lambda leaves just the lambda, not
    // the test.
    for (int round = 0; round < 40; ++round) ASSERT_TRUE(storeSetting(settings(), key, round));
  };
  // Both threads read, change and rewrite one file. Without a lock around the whole step, a thread
  // could write back an old value of the other's key, and one key could end below 39.
  std::thread language(toggle, "language");
  toggle("httpsOnNetwork");
  language.join();
  EXPECT_EQ(storedSetting(settings(), "language"), 39);
  EXPECT_EQ(storedSetting(settings(), "httpsOnNetwork"), 39);
}

TEST_F(Preferences, RefusedOrUnsavedChoicesChangeNothing) {
  LanguagePreferences preferences(settings(), "en", localizer_);
  ASSERT_FALSE(preferences.set("fr").error);
  // set() is as strict as the file: a different case or an added region is refused, though
  // resolveLanguage would accept both.
  for (const char* value : {"xx", "zh-hant", "ja-JP", ""}) {
    auto refused = preferences.set(value);
    ASSERT_TRUE(refused.error) << value;
    EXPECT_EQ(refused.error->text(), "error.settings");
    EXPECT_EQ(refused.value, (LanguageSettings{"fr", "fr"}));
  }
  EXPECT_EQ(readFile(settings()), R"({"language":"fr"})");

  // A folder where the file should be makes the write fail: nothing changes, no leftovers.
  std::filesystem::path blocked = folder_.path() / "blocked" / "settings.json";
  std::filesystem::create_directories(blocked);
  LanguagePreferences unwritable(blocked, "en", localizer_);
  auto failed = unwritable.set("pl");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.value, (LanguageSettings{"auto", "en"}));
  // The Localizer is shared and stood at "fr" before this second object, so "en" shows that the
  // new object's own language took over and the failed "pl" never reached it.
  EXPECT_EQ(localizer_.current(), "en");
  for (const auto& entry : std::filesystem::directory_iterator(blocked.parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // With an empty path there is nowhere to store a choice, yet the system language is still
  // resolved and applied.
  LanguagePreferences pathless({}, "pl-PL", localizer_);
  EXPECT_EQ(pathless.get(), (LanguageSettings{"auto", "pl"}));
  EXPECT_EQ(pathless.set("fr").error->text(), "error.settings");
  EXPECT_EQ(localizer_.current(), "pl");
}

TEST(UserFolders, LanguageSettingsPathAndDisplayLanguageFollowTheEnvironment) {
  test::ScopedEnv appData("AppData", "/roaming");
  EXPECT_EQ(languageSettingsPath(), "/roaming/TamsoServer/settings.json");
  {
    test::ScopedEnv noAppData("AppData", nullptr);
    test::ScopedEnv config("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(languageSettingsPath(), "/xdg/TamsoServer/settings.json");
    test::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv home("HOME", "/home/me");
    EXPECT_EQ(languageSettingsPath(), "/home/me/.config/TamsoServer/settings.json");
  }
#ifdef _WIN32
  // The system's own setting, as a locale name ("en-US" in a fresh Wine prefix).
  EXPECT_NE(systemDisplayLanguage().find('-'), std::string::npos) << systemDisplayLanguage();
#else
  struct Case {
    const char* language;
    const char* all;
    const char* lang;
    const char* expected;
  };
  // LANGUAGE outranks LC_ALL, and its first entry is taken: "zh_TW:en" gives "zh-TW". Encoding and
  // modifier are cut off, so "pt_BR.UTF-8@euro" gives "pt-BR". "C" in LC_ALL means English and
  // does not fall through to the "ja_JP" in LANG.
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", "ja-JP"},
      {"zh_TW:en", "fr_FR.UTF-8", "de_DE", "zh-TW"},
      {nullptr, "pt_BR.UTF-8@euro", "de_DE", "pt-BR"},
      {nullptr, "C", "ja_JP", "en"},
      {"", "", "POSIX", "en"},
      {nullptr, nullptr, nullptr, "en"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv language("LANGUAGE", c.language);
    test::ScopedEnv all("LC_ALL", c.all);
    // Unset in each row, as a value from the machine running the test would rank between LC_ALL
    // and LANG.
    test::ScopedEnv messages("LC_MESSAGES", nullptr);
    test::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(systemDisplayLanguage(), c.expected) << (c.lang ? c.lang : "");
  }
#endif
}

}  // namespace
}  // namespace tamso
