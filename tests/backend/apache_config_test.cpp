/*
 * Pins the text generated for Apache and PHP. One helper supplies a minimal site that tests use as
 * it is or change first, and the result is checked by fragment, by its ending or as a whole.
 * Fragments show only that a line is present, while endings also fix the order of the last blocks.
 * The site's own paths are plain names, but mapping targets and extension files are made on disk,
 * since the outcome depends on whether they exist.
 */
#include "backend/apache_config.hpp"

#include <gtest/gtest.h>

#include "platform/path_text.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

TEST(ApacheQuote, TurnsBackslashesAndRefusesWhatCannotBeQuoted) {
  EXPECT_EQ(apacheQuote(R"(C:\Sites\demo)").value(), R"("C:/Sites/demo")");
  // A quote would end the quoted value early and a line break would start a new directive. The
  // length 3 keeps the NUL in the last view, which would otherwise stop at "a".
  for (std::string_view bad :
       {std::string_view("a\"b"), std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(apacheQuote(bad).error().key, "error.apacheConfigValue");
  }
}

ApacheSite site(const fs::path& project) {
  return {.project = project, .runtimes = "/rt", .session = "/data/sessions/server-1", .port = 8123};
}

TEST(BuildApacheConfig, WritesServerDocumentAndRefusalBlocks) {
  auto text = buildApacheConfig(site("/srv/demo")).value();
  for (const char* line :
       {"ServerRoot \"/rt/apache/Apache24\"\n", "Listen 127.0.0.1:8123\n",
        "PidFile \"/data/sessions/server-1/httpd.pid\"\n", "ErrorLog \"/data/sessions/server-1/apache-error.log\"\n",
        "LoadModule authn_core_module modules/mod_authn_core.so\n", "PHPIniDir \"/data/sessions/server-1\"\n",
        "DocumentRoot \"/srv/demo\"\n", "<Directory \"/srv/demo\">\nOptions -Indexes +FollowSymLinks\n"}) {
    // The search matches anywhere, so the newline closing a fragment matters: without it, port
    // 81234 would pass for 8123.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("User "), std::string::npos);
#ifndef _WIN32
  // Debian's Apache has no MPM built in; Windows' has its own.
  EXPECT_NE(text.find("<IfModule !mpm_prefork_module>\nLoadModule mpm_prefork_module modules/mod_mpm_prefork.so\n"),
            std::string::npos);
  EXPECT_NE(text.find("LoadModule php_module \"/rt/php/libphp8.so\"\n"), std::string::npos);
#endif
  // Without PHP for .html and without mappings the refusal block follows PHP's and ends the text.
  EXPECT_TRUE(text.ends_with(
      "SetHandler application/x-httpd-php\n</FilesMatch>\n"
      "<FilesMatch \"(?i)(^\\.|\\.(phps|py|go)$|~$|^(id_rsa|id_ed25519)|"
      "\\.(sql|pem|key|bak|orig|save|swp|inc|sqlite|db|p12|pfx)$)\">\nRequire all denied\n</FilesMatch>\n"));
  auto html = site("/srv/demo");
  html.phpHtml = true;
  // The pattern takes index.html and INDEX.HTM alike.
  EXPECT_NE(buildApacheConfig(html).value().find("<FilesMatch \"(?i)\\.html?$\">\n"), std::string::npos);
}

TEST(BuildApacheConfig, PublishesMappingsInOrder) {
  test::TempDir outside;
  fs::path lib = outside.makeDir("lib");
  fs::path data = outside.write("tools/a+b.php", "<?php");
  auto mapped = site("/srv/demo");
  mapped.mappings = {{"/lib", pathText(lib)}, {"/utils/a+b.php", pathText(data)}};
  // A folder's alias ends in a slash on both sides, so /lib/x.js maps into the folder while
  // /library is left alone.
  auto text = buildApacheConfig(mapped).value();
  // Apache takes "/" in paths on every system.
  std::string folder = "Alias \"/lib/\" \"" + genericPathText(lib) + "/\"\n<Directory \"" + genericPathText(lib) +
                       "\">\nOptions -Indexes\nAllowOverride All\nRequire all granted\n</Directory>\n";
  // The pattern is a regular expression, so + and . are escaped: a bare a+b.php would match
  // aab.php but not the file itself. Files takes a plain name. The parent folder is denied and
  // this one name granted, so its neighbours stay refused.
  std::string file = "AliasMatch \"^/utils/a\\+b\\.php$\" \"" + genericPathText(data) + "\"\n<Directory \"" +
                     genericPathText(data.parent_path()) +
                     "\">\nAllowOverride None\nRequire all denied\n<Files \"a+b.php\">\nRequire all granted\n"
                     "</Files>\n</Directory>\n";
  EXPECT_TRUE(text.ends_with(folder + file)) << text;

  mapped.mappings = {{"/gone", pathText(outside.path() / "gone")}};
  EXPECT_FALSE(buildApacheConfig(mapped));
  mapped.session = "/data/\"x";
  EXPECT_EQ(buildApacheConfig(mapped).error().key, "error.apacheConfigValue");
}

#ifndef _WIN32  // the extension files of Debian's PHP; Windows' are tested with their own names
TEST(BuildPhpSettings, ListsOnlyPresentExtensionsAfterTheirDependencies) {
  test::TempDir runtimes;
  // Written out of order and empty: presence alone decides. PHP loads extensions in the order
  // listed, so mysqlnd must precede mysqli, and pdo must precede pdo_mysql.
  for (const char* name : {"pdo_mysql.so", "mysqli.so", "mysqlnd.so", "pdo.so", "mbstring.so"}) {
    runtimes.write(std::string("php/ext/") + name, "");
  }
  std::string ext = (runtimes.path() / "php" / "ext").string();
  EXPECT_EQ(buildPhpSettings(runtimes.path(), "/data/sessions/server-1"),
            "[PHP]\nopcache.enable=0\nopcache.enable_cli=0\nextension_dir=\"" + ext +
                "\"\nlog_errors=On\ndisplay_errors=Off\n"
                "error_log=\"/data/sessions/server-1/apache-error.log\"\n"
                "session.save_path=\"/data/sessions/server-1\"\nupload_tmp_dir=\"/data/sessions/server-1\"\n"
                "allow_url_include=Off\ncgi.fix_pathinfo=0\n"
                "extension=mbstring\nextension=mysqlnd\nextension=mysqli\nextension=pdo\nextension=pdo_mysql\n");
}
#endif

}  // namespace
}  // namespace tamso
