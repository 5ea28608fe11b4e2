#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tamso::test {

// Whether this run is CI's, where every facility a test needs is installed on purpose.
inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tamso::test

// Skips the test where this machine lacks what it needs (`why` says what), except under CI,
// where a missing facility is a fault of the run and fails the test.
#define TAMSO_REQUIRE(condition, why)             \
  do {                                            \
    if (!(condition)) {                           \
      if (::tamso::test::inCI()) FAIL() << (why); \
      GTEST_SKIP() << (why);                      \
    }                                             \
  } while (false)
