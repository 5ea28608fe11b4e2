/*
 * Follows project options from memory to JSON text and on to a settings file per project. The
 * coding tests fix the exact text written and how forgiving the reader is. The path test fixes the
 * file name, a hash of the project path under the data folder. The last test joins these parts by
 * saving, loading and then damaging a real file. Each test that needs a data folder sets
 * TAMSO_SERVER_DATA for its own duration.
 */
#include "project/project_options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

using test::readFile;

TEST(ProjectOptionsCoding, EncodesCompactlyWithKeysInOrder) {
  ProjectOptions options{"auto", "index.php", false, std::vector<URLMapping>{{"/lib", "C:\\Shared\\lib"}}};
  EXPECT_EQ(
      encodeProjectOptions(options),
      R"({"mode":"auto","entryPath":"index.php","phpHtml":false,"mappings":[{"url":"/lib","target":"C:\\Shared\\lib"}],"singlePageApp":false,"liveReload":false})");
  EXPECT_EQ(encodeProjectOptions({}),
            R"({"mode":"","entryPath":"","phpHtml":false,"mappings":null,"singlePageApp":false,"liveReload":false})");
  // Sets an empty list, which is not the same as no list: it is written as [] where the unset one
  // above is written as null.
  options.mappings.emplace();
  EXPECT_EQ(
      encodeProjectOptions(options),
      R"({"mode":"auto","entryPath":"index.php","phpHtml":false,"mappings":[],"singlePageApp":false,"liveReload":false})");
  // The three values cover an empty list, unset mappings and the two trailing flags set to true,
  // so a decoder that merged [] with null would fail here.
  for (const auto& original : {options, ProjectOptions{}, ProjectOptions{"node", "a/b.html", true, {}, true, true}}) {
    EXPECT_EQ(decodeProjectOptions(encodeProjectOptions(original)), original);
  }
}

TEST(ProjectOptionsCoding, DecodesLeniently) {
  using Mappings = std::vector<URLMapping>;
  // A field of the wrong type keeps its default while the rest is still read. Keys match in any
  // case, and the last duplicate wins: "static" then "node" gives node. The stray 7 in the mapping
  // list becomes an empty mapping, so that list still has three items. Text that is cut short, is
  // not an object or has something after it yields defaults throughout, even for a mode that was
  // readable.
  const std::pair<const char*, ProjectOptions> cases[] = {
      {R"({"mode":5,"entryPath":"a.html"})", {"", "a.html", false, {}}},
      {R"({"MODE":"apache","EntryPATH":"x.php","PHPHTML":true,"unknown":1})", {"apache", "x.php", true, {}}},
      {R"({"mode":"static","Mode":"node"})", {"node", "", false, {}}},
      {R"({"phpHtml":"yes","mappings":{"url":"/a"}})", {}},
      {R"({"mode":null,"phpHtml":null,"mappings":null})", {}},
      {R"({"singlePageApp":true})", {.singlePageApp = true}},
      {R"({"LiveReload":true,"singlePageApp":"no"})", {.liveReload = true}},
      {R"({"SINGLEPAGEAPP":1})", {}},
      {R"({"mappings":[]})", {"", "", false, Mappings{}}},
      {R"({"mappings":[{"URL":"/a","Target":"/t","x":1},7,{"url":3,"target":"/u"}]})",
       {"", "", false, Mappings{{"/a", "/t"}, {}, {"", "/u"}}}},
      {R"({"mode":"apache",)", {}},
      {R"(["mode","apache"])", {}},
      {"", {}},
      {R"({"mode":"apache"} trailing)", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decodeProjectOptions(text), expected) << text;
}

TEST(ProjectSettingsPath, HashesThePathBytesUnderTheDataFolder) {
  test::ScopedEnv data("TAMSO_SERVER_DATA", "/data");
  // sha256("/srv/site") and sha256("/srv/Site"): letter case makes another file.
  EXPECT_EQ(projectSettingsPath("/srv/site"),
            "/data/projects/3cd3201de5fe686c63bbbefbf8bea1c482be6d8d6e0226571db13aa14fd9fc6c.json");
  EXPECT_NE(projectSettingsPath("/srv/site"), projectSettingsPath("/srv/Site"));
}

TEST(ProjectSettings, SaveThenLoadAndTheDefaultsOtherwise) {
  test::TempDir dir;
  test::ScopedEnv data("TAMSO_SERVER_DATA", (dir.path() / "data").string().c_str());
  fs::path folder = dir.makeDir("site");
  // A project that was never saved loads as defaults, not as an error.
  EXPECT_EQ(loadProjectOptions(folder), ProjectOptions{});

  ProjectOptions options{"apache", "index.php", true, std::vector<URLMapping>{{"/lib", "/shared/lib"}}};
  ASSERT_TRUE(saveProjectOptions(folder, options));
  EXPECT_EQ(loadProjectOptions(folder), options);
  EXPECT_EQ(readFile(projectSettingsPath(folder)), encodeProjectOptions(options));
#ifndef _WIN32  // on Windows the user's own data folder keeps it private
  // Only the owner may enter the folder (mode 0700); the mask drops bits outside the ordinary
  // permissions before comparing.
  EXPECT_EQ(fs::status(dir.path() / "data" / "projects").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // The stream is a temporary object, so the text is flushed and the file closed at the end of
  // this statement, before the load below.
  std::ofstream(projectSettingsPath(folder)) << "{broken";
  EXPECT_EQ(loadProjectOptions(folder), ProjectOptions{});
}

}  // namespace
}  // namespace tamso
