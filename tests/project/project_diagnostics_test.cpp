/*
 * Checks the search for .htaccess rules that send visitors to HTTPS or to an absolute URL, and the
 * warning key that results from a hit. The first tests settle which text counts, which files and
 * folders are visited, and that links and pipes are left alone. Another pins the limit on visited
 * entries, which is shared by the folders of one call. The last test goes through
 * projectDiagnostics, which brings in the project's mode and its URL mappings.
 */
#include "project/project_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

using Keys = std::vector<std::string>;
const Keys kRedirect = {"server.productionRedirect"};

TEST(HasProductionRedirect, ReadsOnlyMeaningfulLines) {
  // Leading blanks do not hide a comment sign, the URL scheme matches in any case, and a redirect
  // to a path such as /new is harmless. The two padded rows bracket a size limit: a rule behind
  // 60,000 spaces is found, one behind 70,000 is not.
  const std::pair<std::string, bool> cases[] = {
      {"RewriteEngine On\nRewriteCond %{HTTPS} off\n", true},
      {"Redirect 301 /old http://example.com/new", true},
      {"  ErrorDocument 404 HTTPS://EXAMPLE.COM/\r\n", true},
      {"RewriteEngine On\n# RewriteRule ^ https://example.com/\n", false},
      {"   \t# https://example.com", false},
      {"RewriteRule ^old$ /new [R=301]", false},
      {"", false},
      {std::string(70'000, ' ') + "\nRedirect / https://example.com/", false},
      {std::string(60'000, ' ') + "\nRedirect / https://example.com/", true},
  };
  for (const auto& [content, expected] : cases) {
    test::TempDir dir;
    dir.write(".htaccess", content);
    // The content is cut to 60 characters because the padded rows would flood the failure message.
    EXPECT_EQ(hasProductionRedirect({dir.path()}), expected) << content.substr(0, 60);
  }
}

TEST(HasProductionRedirect, SkipsHiddenDependencyAndMisnamedFiles) {
  constexpr std::string_view kRule = "RewriteCond %{HTTPS} off";
  // Each name gets a fresh folder, so a hit could come only from that one file. Folder names to
  // skip match in any case, whereas the file name must be exactly .htaccess.
  for (const char* name : {"node_modules/pkg/.htaccess", "NODE_MODULES/.htaccess", ".git/.htaccess", ".HTACCESS",
                           "sub/htaccess", "sub/.htaccess.bak"}) {
    test::TempDir dir;
    dir.write(name, kRule);
    EXPECT_FALSE(hasProductionRedirect({dir.path()})) << name;
  }
  test::TempDir dir;
  dir.write("deep/er/.htaccess", kRule);
  EXPECT_TRUE(hasProductionRedirect({dir.path()}));
  // A walked folder is entered even when its own name is hidden.
  dir.write(".hidden-root/.htaccess", kRule);
  EXPECT_TRUE(hasProductionRedirect({dir.path() / ".hidden-root"}));
}

TEST(HasProductionRedirect, DoesNotFollowLinksOrReadPipes) {
  test::TempDir dir;
  fs::path outside = dir.write("outside/.htaccess", "RewriteCond %{HTTPS} off").parent_path();
  fs::path site = dir.makeDir("site");
  // The rule can be reached from site only through a link to the file or a link to its folder, so
  // a hit would mean that a link was followed.
  fs::create_symlink(outside / ".htaccess", site / ".htaccess");
  fs::create_symlink(outside, site / "linked");
  ::mkfifo((site / "sub.htaccess").c_str(), 0600);
  // This pipe bears the exact name the scan looks for. Opening a pipe for reading normally waits
  // for a writer, so a scan that opened it would hang instead of failing.
  dir.makeDir("site/pipe");
  ::mkfifo((site / "pipe" / ".htaccess").c_str(), 0600);
  EXPECT_FALSE(hasProductionRedirect({site}));
}

TEST(HasProductionRedirect, SharesOneBudgetOfEntriesAcrossFolders) {
  test::TempDir dir;
  // Visit order: site, 0filler, its files, z, z/.htaccess; the budget ends the scan at the 4097th.
  fs::path site = dir.makeDir("site");
  fs::path filler = dir.makeDir("site/0filler");
  for (int i = 0; i < 4094; ++i) dir.write("site/0filler/" + std::to_string(i), "");
  dir.write("site/z/.htaccess", "Redirect / https://example.com/");
  // "z" would be the 4097th entry.
  EXPECT_FALSE(hasProductionRedirect({site}));
  fs::remove(filler / "0");
  // Now "z" is the 4096th entry and its .htaccess would be the 4097th.
  EXPECT_FALSE(hasProductionRedirect({site}));
  // With 4092 filler files left, site and 0filler bring the count to 4094. That makes z the 4095th
  // entry and its .htaccess the 4096th, the last one within the budget.
  fs::remove(filler / "1");
  EXPECT_TRUE(hasProductionRedirect({site}));

  fs::path mapped = dir.write("mapped/.htaccess", "Redirect / https://example.com/").parent_path();
  // The only rule left now lies in the second folder. The entries of site (itself, 0filler, 4092
  // files and z) are counted first and take 4095 of the 4096.
  fs::remove(site / "z" / ".htaccess");
  EXPECT_FALSE(hasProductionRedirect({site, mapped}));  // the budget is spent before "mapped"
  // Emptying the filler frees the budget, which shows that the count alone had kept the rule in
  // mapped from being found.
  fs::remove_all(filler);
  EXPECT_TRUE(hasProductionRedirect({site, mapped}));
}

TEST(ProjectDiagnostics, WarnsOnlyForApacheProjectsAndFolderMappings) {
  test::TempDir dir;
  fs::path site = dir.makeDir("site");
  fs::path mapped = dir.write("mapped/.htaccess", "RewriteCond %{HTTPS} off").parent_path();
  fs::path file = dir.write("file/.htaccess", "RewriteCond %{HTTPS} off");
  using Mappings = std::vector<URLMapping>;

  // The site itself has no .htaccess yet, so this warning can come only from the mapped folder.
  EXPECT_EQ(projectDiagnostics(site, {"apache", "", false, Mappings{{"/m", mapped.string()}}}), kRedirect);
  // The target is the .htaccess file itself; a mapping to a single file is not searched, even when
  // that file holds a rule. A target that does not exist also gives no warning rather than an
  // error.
  EXPECT_EQ(projectDiagnostics(site, {"apache", "", false, Mappings{{"/f", file.string()}}}), Keys{});
  EXPECT_EQ(projectDiagnostics(site, {"apache", "", false, Mappings{{"/x", "/no/such"}}}), Keys{});
  EXPECT_EQ(projectDiagnostics(site, {"apache"}), Keys{});
  dir.write("site/.htaccess", "RewriteCond %{HTTPS} off");
  EXPECT_EQ(projectDiagnostics(site, {"apache"}), kRedirect);
  // The site still holds the rule that triggered the warning for apache, so here the mode alone
  // suppresses it.
  for (const char* mode : {"static", "python", "node"}) EXPECT_EQ(projectDiagnostics(site, {mode}), Keys{}) << mode;
}

}  // namespace
}  // namespace tamso
