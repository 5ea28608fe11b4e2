// The run times as the Windows build calls them: the programs of the official zips in the
// run-time folder, their command lines, and "httpd.conf" and "php.ini" with Windows paths. The
// run times themselves are not run here; the text is what they would read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "backend/apache_config.hpp"
#include "backend/backend.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// text, so the checks on its content fail.
std::string fileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(WindowsRuntimes, CommandsNameTheProgramsOfTheZipsWithWholePathsAsArguments) {
  test::TempDir root;
  const fs::path runtimes = root.makeDir("Tamso Server/runtimes");
  const fs::path session = root.makeDir("sessions/server-1");
  // The folder name holds a space and an "é" in UTF-8, two characters that show up wrong quoting
  // or a wrong text encoding. The space also ends the hex escape, which would otherwise swallow
  // the "d" that follows.
  const fs::path project = root.makeDir("Sites/caf\xC3\xA9 demo");
  // Node's command needs an entry file to name; the other two modes do without one here.
  root.write("Sites/caf\xC3\xA9 demo/app.js", "");
  const std::string rt = pathText(runtimes);
  const std::string site = pathText(project);
  // The port stands only in Python's arguments. The paths are expected without quotes, though they
  // hold spaces, because each is one whole argument.
  const struct {
    const char* mode;
    std::string program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"apache", rt + "\\apache\\Apache24\\bin\\httpd.exe", {"-f", pathText(session) + "\\httpd.conf"}},
      {"python", rt + "\\python\\python.exe", {rt + "\\python\\tamso_wsgi.py", site, "8123"}},
      {"node", rt + "\\node\\node.exe", {site + "\\app.js"}},
  };
  for (const auto& [mode, program, arguments] : cases) {
    auto command = backendCommand(project, runtimes, session, 8123, {.mode = mode});
    ASSERT_TRUE(command) << mode << ": " << command.error().text();
    EXPECT_EQ(pathText(command->program), program) << mode;
    EXPECT_EQ(command->arguments, arguments) << mode;
  }
}

TEST(WindowsRuntimes, ApacheConfigurationHasForwardSlashesInQuotesAndLoadsNoMpm) {
  // These paths need not exist: the configuration is built from their text alone. They come with
  // backslashes and are expected back with forward slashes.
  const ApacheSite site{.project = textPath("C:\\Sites\\caf\xC3\xA9"),
                        .runtimes = "C:\\Program Files\\Tamso Server\\runtimes",
                        .session = "C:\\Users\\Ana\\AppData\\Local\\TamsoServer\\sessions\\server-1",
                        .port = 8123};
  auto text = buildApacheConfig(site);
  ASSERT_TRUE(text) << text.error().text();
  const std::string expected[] = {
      "ServerRoot \"C:/Program Files/Tamso Server/runtimes/apache/Apache24\"\n",
      "PidFile \"C:/Users/Ana/AppData/Local/TamsoServer/sessions/server-1/httpd.pid\"\n",
      "ErrorLog \"C:/Users/Ana/AppData/Local/TamsoServer/sessions/server-1/apache-error.log\"\n",
      "DefaultRuntimeDir \"C:/Users/Ana/AppData/Local/TamsoServer/sessions/server-1\"\n",
      "LoadModule php_module \"C:/Program Files/Tamso Server/runtimes/php/php8apache2_4.dll\"\n",
      "PHPIniDir \"C:/Users/Ana/AppData/Local/TamsoServer/sessions/server-1\"\n",
      "TypesConfig \"C:/Program Files/Tamso Server/runtimes/apache/Apache24/conf/mime.types\"\n",
      "DocumentRoot \"C:/Sites/caf\xC3\xA9\"\n",
      "<Directory \"C:/Sites/caf\xC3\xA9\">\nOptions -Indexes +FollowSymLinks\n",
  };
  // Each expected text ends in a line break, so a path with something added after it does not
  // match.
  for (const std::string& line : expected) EXPECT_NE(text->find(line), std::string::npos) << line;
  EXPECT_EQ(text->find("mpm_"), std::string::npos) << "Windows' Apache has its MPM built in";
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // These lines hold a regular expression, where a backslash is an escape and not part of a
    // path.
    if (!line.starts_with("<FilesMatch")) {
      EXPECT_EQ(line.find('\\'), std::string::npos) << line;
    }
  }
}

TEST(WindowsRuntimes, PhpSettingsNameTheSessionWithSlashesAndOnlyPresentExtensions) {
  test::TempDir runtimes;
  // The settings drop "php_" and ".dll" from these names: "php_pdo_sqlite.dll" becomes
  // "extension=pdo_sqlite".
  for (const char* name : {"php_mbstring.dll", "php_openssl.dll", "php_pdo_sqlite.dll", "php_sqlite3.dll"}) {
    runtimes.write(std::string("php/ext/") + name, "");
  }
  // The wrong kind of file for Windows, placed to be ignored; if it counted, mbstring would be
  // listed twice.
  runtimes.write("php/ext/mbstring.so", "");
  // Compares the whole text, so an extra line or another order fails too. The extension folder is
  // the real temporary one, so its expected path is worked out here.
  EXPECT_EQ(buildPhpSettings(runtimes.path(), "C:\\Data\\sessions\\server-1"),
            "[PHP]\nopcache.enable=0\nopcache.enable_cli=0\nextension_dir=\"" +
                genericPathText(runtimes.path() / "php" / "ext") +
                "\"\nlog_errors=On\ndisplay_errors=Off\n"
                "error_log=\"C:/Data/sessions/server-1/apache-error.log\"\n"
                "session.save_path=\"C:/Data/sessions/server-1\"\nupload_tmp_dir=\"C:/Data/sessions/server-1\"\n"
                "allow_url_include=Off\ncgi.fix_pathinfo=0\n"
                "extension=mbstring\nextension=openssl\nextension=pdo_sqlite\nextension=sqlite3\n");
}

TEST(WindowsRuntimes, TheApacheFilesAreWrittenToTheSession) {
  test::TempDir root;
  const fs::path session = root.makeDir("session");
  // For Apache, building the command also writes both files into the session folder, before
  // anything is launched.
  auto command = backendCommand(root.makeDir("site"), root.makeDir("runtimes"), session, 8123, {.mode = "apache"});
  ASSERT_TRUE(command) << command.error().text();
  // The line break after the port keeps a longer number such as 81230 from matching.
  EXPECT_NE(fileText(session / "httpd.conf").find("Listen 127.0.0.1:8123\n"), std::string::npos);
  EXPECT_TRUE(fileText(session / "php.ini").starts_with("[PHP]\n"));
}

// Windows names one variable "Path" or "PATH" alike: the run time gets one, with the program's
// folder and PHP's first, joined by ";".
TEST(WindowsRuntimes, TheRunTimesPathIsOneVariableJoinedBySemicolons) {
  // Spelled "Path" on purpose, while the result is expected under "PATH".
  test::ScopedEnv path("Path", "C:\\Windows\\system32;C:\\Windows");
  const fs::path runtimes = "C:\\rt";
  // Both cases use this same program, whose folder comes first in the path. Only the flag differs,
  // and it alone decides whether C:\rt\php is put in second place.
  const LaunchCommand apache{runtimes / "apache\\Apache24\\bin\\httpd.exe", {}};
  const struct {
    bool apache;
    std::string path;
  } cases[] = {
      {true, "PATH=C:\\rt\\apache\\Apache24\\bin;C:\\rt\\php;C:\\Windows\\system32;C:\\Windows"},
      {false, "PATH=C:\\rt\\apache\\Apache24\\bin;C:\\Windows\\system32;C:\\Windows"},
  };
  for (const auto& [forApache, expected] : cases) {
    std::vector<std::string> environment = runtimeEnvironment(apache, runtimes, 8123, forApache, std::nullopt);
    std::vector<std::string> paths;
    // Ignores case, so an inherited "Path=" left beside the new "PATH=" would be collected as a
    // second entry. Entries of five characters or fewer cannot hold a value after the "=".
    std::ranges::copy_if(environment, std::back_inserter(paths), [](const std::string& entry) {
      return entry.size() > 5 && _strnicmp(entry.c_str(), "PATH=", 5) == 0;
    });
    // Comparing with a list of one checks the text and that there is no second variable.
    EXPECT_EQ(paths, std::vector<std::string>{expected}) << forApache;
    // The port reaches the run time through the environment as well, with or without Apache.
    EXPECT_NE(std::ranges::find(environment, "PORT=8123"), environment.end());
  }
}

}  // namespace
}  // namespace tamso
