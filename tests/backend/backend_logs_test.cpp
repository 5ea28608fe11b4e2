/*
 * Checks how much of each session log is kept and in which order, and which Apache messages count
 * as a configuration error.
 */
#include "backend/backend_logs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tamso {
namespace {

TEST(TailLogs, TakesTheLast32KiBOfEachLogInOrder) {
  test::TempDir session;
  EXPECT_EQ(tailLogs(session.path()), "");
  std::string runtime(100000, 'r');
  // Marks index 67232, the first byte of the last 32768, so a tail off by one loses the S from its
  // front.
  runtime.replace(runtime.size() - 32768, 1, "S");
  session.write("runtime.log", runtime);
  std::string tail = tailLogs(session.path());
  EXPECT_EQ(tail.size(), 32768u);
  EXPECT_EQ(tail.front(), 'S');
  session.write("apache-error.log", std::string("\0apache", 7));
  EXPECT_EQ(tailLogs(session.path()), tail + std::string("\0apache", 7));
}

TEST(ApacheConfigError, FindsHtaccessErrorsInAnyLetterCase) {
  // The rows differ in what follows the file name: a colon and a space when true, a space alone or
  // a line break when false.
  struct Case {
    const char* text;
    bool error;
  } cases[] = {
      {"[core:alert] /srv/site/.htaccess: Invalid command 'Foo', perhaps misspelled\n", true},
      {"ok\n[core:alert] C:/Site/.HTACCESS: Invalid command\n", true},
      {"AH00529: /srv/site/.htaccess pcfg_openfile: unable to check htaccess file\n", false},
      {".htaccess:\n x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(apacheConfigError(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tamso
