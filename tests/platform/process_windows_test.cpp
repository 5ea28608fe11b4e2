// The Windows process layer: a run time's whole tree ends when it is stopped or when its owner
// lets go of the job, arguments reach the child exactly as given, and a tool out of time is
// ended with what it started; the sockets that tell a run time listening past loopback are those of
// its job's processes. The child is process_probe.exe, built beside this test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/user_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;

std::filesystem::path probe() { return executablePath().parent_path() / "process_probe.exe"; }

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The text of `path` once it holds `lines` lines; what it holds after some seconds otherwise.
std::string awaitLines(const std::filesystem::path& path, size_t lines) {
  std::string text = readAll(path);
  for (int wait = 0; wait < 1000 && static_cast<size_t>(std::ranges::count(text, '\n')) < lines; ++wait) {
    std::this_thread::sleep_for(10ms);
    text = readAll(path);
  }
  return text;
}

// A handle that says when the process whose id `pidFile` will hold has ended; opened while it
// runs, so that a later process given the same id cannot stand in for it.
UniqueHandle awaitProcess(const std::filesystem::path& pidFile) {
  std::string id = readAll(pidFile);
  for (int wait = 0; wait < 1000 && id.empty(); ++wait) {
    std::this_thread::sleep_for(10ms);
    id = readAll(pidFile);
  }
  if (id.empty()) return nullptr;
  return UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(id)));
}

bool endedWithin(const UniqueHandle& process, DWORD milliseconds) {
  return ::WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

TEST(ProcessWindows, RunsWhereItSaysAndItsWholeTreeEndsOnStopOrWhenTheJobCloses) {
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stopped" : "job closed");
    test::TempDir dir;
    std::filesystem::path folder = dir.path() / textPath("dossier \xc3\xa9t\xc3\xa9");
    std::filesystem::create_directory(folder);
    auto output = createLog(dir.path() / "output");
    ASSERT_TRUE(output) << output.error().text();
    auto process = startSupervised({.program = probe(),
                                    .arguments = {"tree", pathText(dir.path() / "grandchild")},
                                    .workingFolder = folder,
                                    .environment = {"MARK=from the command \xe2\x9c\x93"},
                                    .output = output->get()});
    ASSERT_TRUE(process) << process.error().text();
    UniqueHandle child(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process->runtime)));
    UniqueHandle grandchild = awaitProcess(dir.path() / "grandchild");
    ASSERT_TRUE(child && grandchild);
    EXPECT_EQ(awaitLines(dir.path() / "output", 2), pathText(folder) + "\nfrom the command \xe2\x9c\x93\n");

    if (byStop) {
      stopSupervised(*process);
      waitSupervised(*process);
      EXPECT_TRUE(endedWithin(child, 0) && endedWithin(grandchild, 0)) << "the wait returns once the tree has ended";
    } else {
      process->job.reset();  // as when the application dies
      EXPECT_TRUE(endedWithin(child, 30'000) && endedWithin(grandchild, 30'000));
    }
  }
}

// The run time's listener on every address is named, not its loopback one, nor one of this
// process outside its job.
TEST(ProcessWindows, PublicListenersAreThoseOfTheJobsProcesses) {
  if (test::underWine()) GTEST_SKIP() << "Wine's table of TCP sockets names no process that owns one";
  auto ours = listenIPv4Socket(0, false);
  ASSERT_TRUE(ours);
  test::TempDir dir;
  auto output = createLog(dir.path() / "output");
  ASSERT_TRUE(output) << output.error().text();
  auto process = startSupervised(
      {.program = probe(), .arguments = {"listen"}, .workingFolder = dir.path(), .output = output->get()});
  ASSERT_TRUE(process) << process.error().text();
  int publicPort = 0;
  int loopbackPort = 0;
  std::sscanf(awaitLines(dir.path() / "output", 1).c_str(), "%d %d", &publicPort, &loopbackPort);
  ASSERT_NE(publicPort * loopbackPort, 0);

  auto listeners = tcpListeners();
  ASSERT_TRUE(listeners);
  auto owner = [&](int port) {
    auto found = std::ranges::find(*listeners, port, &TcpListener::port);
    return found == listeners->end() ? 0ul : found->owner;
  };
  EXPECT_EQ(owner(publicPort), static_cast<unsigned long>(process->runtime));
  EXPECT_EQ(owner(ours->port), ::GetCurrentProcessId());
  EXPECT_EQ(publicListeners(*process), std::vector<std::string>{"0.0.0.0:" + std::to_string(publicPort)});
  stopSupervised(*process);
  waitSupervised(*process);
}

TEST(ProcessWindows, ArgumentsArriveAsGivenWhateverTheyHold) {
  const std::vector<std::string> hostile{
      "",
      "two words",
      "tab\there",
      "line\nbreak",
      "\"",
      "\"\"",
      "\\",
      "\\\"",
      "a\\\\\"b",
      "trailing\\",
      "trailing space\\",
      "trailing\\\\ two\\\\",
      "\\\\server\\share\\",
      "\" & calc.exe & \"",
      "a\"b c",
      "--name=\"x y\"\\",
      "%PATH% ^& |",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
  };
  std::vector<std::string> arguments{pathText(probe()), "args"};
  arguments.insert(arguments.end(), hostile.begin(), hostile.end());
  auto run = runTool(arguments, 60s);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitCode, 0);

  std::string expected;
  for (const std::string& argument : hostile) {
    for (unsigned char byte : argument) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", byte);
      expected += digits;
    }
    expected += "\n";
  }
  // Both ways a Windows program splits its command line: the C run time's and the shell's.
  EXPECT_EQ(run->text, expected + "-\n" + expected);
}

TEST(ProcessWindows, RefusesWhatItCannotRunAsAsked) {
  test::TempDir dir;
  auto output = createLog(dir.path() / "output");
  ASSERT_TRUE(output) << output.error().text();
  struct Case {
    const char* what;
    ProcessCommand command;
    const char* key;
  };
  const Case cases[] = {
      {"a missing program", {.program = dir.path() / "missing.exe"}, "error.system"},
      {"a NUL that would cut an argument short",
       {.program = probe(), .arguments = {"args", std::string("a\0b", 3)}},
       "error.system"},
      {"a NUL that would add an environment entry",
       {.program = probe(), .environment = {std::string("A=1\0B=2", 7)}},
       "error.system"},
      {"another account", {.program = probe(), .account = RunAccount{.user = "nobody"}}, "error.runtimeStart"},
  };
  for (Case refused : cases) {
    refused.command.output = output->get();
    auto process = startSupervised(refused.command);
    ASSERT_FALSE(process) << refused.what;
    EXPECT_EQ(process.error().key, refused.key) << refused.what;
  }
  EXPECT_EQ(readAll(dir.path() / "output"), "") << "nothing ran";
}

TEST(ProcessWindows, AToolOutOfTimeIsEndedWithWhatItStarted) {
  test::TempDir dir;
  std::filesystem::path pidFile = dir.path() / "grandchild";
  auto run = std::async(std::launch::async, [&] {
    return runTool({pathText(probe()), "tree", pathText(pidFile)}, 5s);
  });
  UniqueHandle grandchild = awaitProcess(pidFile);
  auto ran = run.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().key, "error.toolTimeout");
  ASSERT_TRUE(grandchild) << "the tool started its child before its time was up";
  EXPECT_TRUE(endedWithin(grandchild, 0)) << "the tool's tree has ended when runTool returns";

  auto missing = runTool({"no-such-tool"}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "error.toolMissing");
}

}  // namespace
}  // namespace tamso
