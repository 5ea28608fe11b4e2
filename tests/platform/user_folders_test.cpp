/*
 * Pins down which folder the server picks for its data and its runtimes. The data cases put five
 * environment variables under scoped overrides and ask for both the cache and the lasting folder.
 * The runtime cases either set one variable or grow a temporary tree step by step, so that each
 * new folder outranks the earlier answer.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// The data folder is the cache's; the lasting one (the local authority) the data home's, with the
// same overrides.
TEST(AppDataDirectory, TakesTheFirstSourceThatIsSet) {
  struct Case {
    const char* data;
    const char* local;
    const char* cache;
    const char* dataHome;
    const char* home;
    fs::path expected;
    fs::path lasting;
  };
  // Rows go from the strongest source to the weakest. The first variable is taken as it stands,
  // while base folders get TamsoServer appended. An empty string falls through just as null does:
  // row three passes over an empty LOCALAPPDATA.
  const Case cases[] = {
      {"/d/x", "/local", "/cache", "/share", "/home/u", "/d/x", "/d/x"},
      {"", "/local", "/cache", "/share", "/home/u", "/local/TamsoServer", "/local/TamsoServer"},
      {nullptr, "", "/cache", "/share", "/home/u", "/cache/TamsoServer", "/share/TamsoServer"},
      {nullptr, nullptr, "", "", "/home/u", "/home/u/.cache/TamsoServer", "/home/u/.local/share/TamsoServer"},
      // Relative base folders are ignored, as the desktop's rules say.
      {nullptr, nullptr, "cache", "share", "/home/u", "/home/u/.cache/TamsoServer", "/home/u/.local/share/TamsoServer"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "TamsoServer", "TamsoServer"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv data("TAMSO_SERVER_DATA", c.data);
    test::ScopedEnv local("LOCALAPPDATA", c.local);
    test::ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    test::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(appDataDirectory(), c.expected);
    EXPECT_EQ(lastingDataDirectory(), c.lasting);
  }
}

TEST(RuntimeDirectory, VariableWinsEvenWhenTheFolderIsMissing) {
  test::ScopedEnv runtimes("TAMSO_SERVER_RUNTIMES", "/no/such/runtimes");
  EXPECT_EQ(runtimeDirectory(), fs::path("/no/such/runtimes"));
}

TEST(RuntimeDirectory, SearchesBesideTheExecutableThenTheCheckoutThenTheWorkingFolder) {
  test::TempDir dir;
  fs::path bin = dir.makeDir("x/build/bin");
  fs::path work = dir.makeDir("work");
  // Neither folder has a runtimes entry yet, so the last resort comes back without having to
  // exist.
  EXPECT_EQ(runtimeDirectoryBeside(bin, work), work / "runtimes");
  dir.makeDir("x/runtimes");
  // The checkout is two levels above bin: x/build/bin leads to x/runtimes.
  EXPECT_EQ(runtimeDirectoryBeside(bin, work), dir.path() / "x/runtimes");
  dir.makeDir("x/build/bin/runtimes");
  EXPECT_EQ(runtimeDirectoryBeside(bin, work), bin / "runtimes");

  // Only a folder named exactly "build" holding "bin" leads to the checkout.
  fs::path otherBin = dir.makeDir("y/Build/bin");
  dir.makeDir("y/runtimes");
  EXPECT_EQ(runtimeDirectoryBeside(otherBin, work), work / "runtimes");
  EXPECT_EQ(runtimeDirectoryBeside({}, {}), fs::path("runtimes"));
}

}  // namespace
}  // namespace tamso
