// tamso-server.exe on Windows as a user's browser meets it. The browser is a stub that writes
// down each address (TAMSO_SERVER_BROWSER), so the test takes the page's address from it, drives
// the App through the page's channel as the page would, and checks what the preview serves.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/user_folders.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path besideTest(const char* name) { return executablePath().parent_path() / name; }
// The macro holds the path from the test's folder to the program. lexically_normal folds any ".."
// in the text without looking at the disk.
fs::path program() { return (executablePath().parent_path() / TAMSO_PROGRAM_FROM_TEST).lexically_normal(); }

std::string readAll(const fs::path& path) {
  // Binary mode keeps line ends as they are. A file that does not exist reads as empty text.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

std::vector<std::string> linesOf(const fs::path& path) {
  // A file that is not there yet gives no lines, which lets awaitOpened poll before the browser
  // stub has first run.
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The page's address as the program gave it: http://127.0.0.1:<port>/?token=<token>.
struct PageAddress {
  // 0 marks text that was not a page address; the test checks for it before it connects.
  int port = 0;
  std::string token;
};

PageAddress parseAddress(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix) || url.find("/?token=") == std::string::npos) return {};
  return {std::stoi(url.substr(prefix.size())), url.substr(url.find("/?token=") + 8)};
}

// The program under test with its data in a folder of the test, started the way Explorer would.
class WindowsApp : public ::testing::Test {
 protected:
  ~WindowsApp() override {
    // Runs after a failed assertion too, so no program outlives its test. The wait without a limit
    // comes before the folders are removed, since Windows does not normally delete files that a
    // process still has open.
    for (auto& process : running_) {
      if (::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, INFINITE);
      ::CloseHandle(process.hProcess);
      ::CloseHandle(process.hThread);
    }
  }

  // Starts the program and returns its process handle, or null when it could not be started. The
  // handle belongs to running_ and is closed by the destructor, so callers must not close it.
  HANDLE launch() {
    const std::vector<std::pair<std::wstring, fs::path>> environment = {
        {L"TAMSO_SERVER_DATA", home_.path() / "data"},
        {L"AppData", home_.path() / "config"},
        {L"TAMSO_SERVER_BROWSER", besideTest("browser_stub.exe")},
        {L"TAMSO_TEST_OPENED", opened_},
    };
    // Set in the test process itself, because CreateProcessW gets no environment of its own below
    // and so passes this one on. Both launches of a test get the same folders.
    for (const auto& [name, value] : environment) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    // The quotes keep a path with spaces together, as CreateProcessW takes the program's name from
    // this line. It may also write into the buffer, so the string is not const.
    std::wstring commandLine = L"\"" + program().wstring() + L"\"";
    // What the program says on its standard error, for the failure messages.
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
    // Append access lets a second launch add to the messages of the first, and the sharing flags
    // let the test read the file while the program still has it open. The child gets the handle
    // only because it is inheritable and CreateProcessW is told to pass such handles on.
    HANDLE errors = ::CreateFileW(errors_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESTDHANDLES, .hStdError = errors};
    PROCESS_INFORMATION process{};
    const bool started =
        ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    ::CloseHandle(errors);
    if (!started) return nullptr;
    running_.push_back(process);
    return process.hProcess;
  }

  // The addresses opened so far, once there are `count` of them. A loaded machine may take a
  // while to start a program under Wine, the first in a new prefix even more.
  std::vector<std::string> awaitOpened(size_t count) {
    auto lines = linesOf(opened_);
    // Up to 12000 pauses of 10 ms, so at least two minutes before giving up. It then returns what
    // there is, so callers have to check the number of lines themselves.
    for (int wait = 0; wait < 12000 && lines.size() < count; ++wait) {
      std::this_thread::sleep_for(10ms);
      lines = linesOf(opened_);
    }
    return lines;
  }

  // Adds no host or token of its own, so a test can leave one out or send a wrong one; call adds
  // the valid pair.
  test::HttpReply send(const PageAddress& page, std::string_view method, std::string_view target, std::string_view body,
                       std::vector<std::string> headers) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : headers) raw += line + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    return test::exchangeRaw(page.port, raw);
  }
  test::HttpReply call(const PageAddress& page, std::string_view operation, const Json& arguments = Json::array()) {
    return send(page, "POST", "/call/" + std::string(operation), arguments.dump(),
                {"Host: 127.0.0.1:" + std::to_string(page.port), "X-Tamso-Token: " + page.token});
  }

  static bool endsWithStatusZero(HANDLE process) {
    // The exit code is read only after the wait has succeeded, since a running process would
    // report STILL_ACTIVE. A program that takes longer than 30 seconds to end counts as a failure.
    DWORD status = 1;
    return ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &status) &&
           status == 0;
  }

  test::TempDir home_;
  test::TempDir site_;
  // Both paths are built from home_, so they must be declared after it.
  const fs::path opened_ = home_.path() / "opened.txt";
  const fs::path errors_ = home_.path() / "errors.txt";
  std::vector<PROCESS_INFORMATION> running_;
};

TEST_F(WindowsApp, ServesAFolderStartedThroughThePageAndQuitsFromIt) {
  site_.write("index.html", "<!doctype html><p>home</p>");
  std::string data;
  // The alphabet repeats over 1000 bytes, so a part cut from the wrong place would differ from the
  // expected one unless it was off by a multiple of 26.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  site_.write("data.txt", data);
  site_.write(".env", "secret");
  HANDLE program = launch();
  ASSERT_NE(program, nullptr);
  auto opened = awaitOpened(1);
  ASSERT_EQ(opened.size(), 1u) << "the page was never opened; the program said: " << readAll(errors_);
  const PageAddress page = parseAddress(opened[0]);
  ASSERT_NE(page.port, 0) << opened[0];
  const std::string host = "Host: 127.0.0.1:" + std::to_string(page.port);

  auto shown = send(page, "GET", "/?token=" + page.token, "", {host});
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("window.tamso = "), std::string::npos);
  // The right token under another host name is refused, and below it the right host without a
  // token.
  EXPECT_EQ(send(page, "GET", "/?token=" + page.token, "", {"Host: localhost:" + std::to_string(page.port)}).status,
            403);
  EXPECT_EQ(send(page, "POST", "/call/GetState", "[]", {host}).status, 403);

  auto started = call(page, "StartFolder", {pathText(site_.path())});
  ASSERT_EQ(started.status, 200) << started.body;
  const Json state = Json::parse(started.body);
  ASSERT_TRUE(state["running"].get<bool>());
  // The preview listens on its own port, apart from the page's, and its requests carry no token.
  const int preview = state["port"];
  EXPECT_EQ(state["localUrl"], "http://localhost:" + std::to_string(preview) + "/");

  // The static answers the Linux build gives.
  auto index = test::request(preview, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><p>home</p>");
  EXPECT_EQ(index.header("cache-control"), "no-store");
  auto whole = test::request(preview, "GET", "/data.txt");
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(test::request(preview, "GET", "/missing.txt").status, 404);
  // The file exists, yet the answer is the one for a missing file, so it does not give away that
  // there is something to hide.
  auto hidden = test::request(preview, "GET", "/.env");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "404 page not found\n");
  // Both ends of a range count, so 0-9 is ten bytes, "abcdefghij".
  auto range = test::request(preview, "GET", "/data.txt", {"Range: bytes=0-9"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, data.substr(0, 10));
  EXPECT_EQ(range.header("content-range"), "bytes 0-9/1000");
  // Sends back the date the server gave for this file; it has not changed since, so no body is
  // needed. The star below matches any file that exists.
  EXPECT_EQ(test::request(preview, "GET", "/data.txt", {"If-Modified-Since: " + whole.header("last-modified")}).status,
            304);
  EXPECT_EQ(test::request(preview, "GET", "/data.txt", {"If-None-Match: *"}).status, 304);

  EXPECT_EQ(call(page, "OpenPreview").status, 200);
  // The first line is the page's own address, the second the preview's. If the second never came,
  // back would still be the page's and the comparison would fail.
  EXPECT_EQ(awaitOpened(2).back(), state["localUrl"]);

  EXPECT_EQ(call(page, "QuitApp").status, 200);
  EXPECT_TRUE(endsWithStatusZero(program));
  // Tried only after the program has ended; a connection that succeeds would mean something still
  // listens on the preview's port.
  NativeSocket left = test::connectTo(preview);
  EXPECT_EQ(left, kNoSocket) << "the preview outlived the program";
  if (left != kNoSocket) closeSocket(left);
}

TEST_F(WindowsApp, ASecondLaunchOpensThePageAgainAndEnds) {
  HANDLE first = launch();
  ASSERT_NE(first, nullptr);
  // The first program has to be up before the second starts, and its opened page is the sign of
  // that.
  auto opened = awaitOpened(1);
  ASSERT_EQ(opened.size(), 1u) << "the page was never opened; the program said: " << readAll(errors_);

  HANDLE second = launch();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(endsWithStatusZero(second));
  opened = awaitOpened(2);
  ASSERT_EQ(opened.size(), 2u);
  // The same port and token as before, so the page comes from the first program and not from a new
  // one.
  EXPECT_EQ(opened[1], opened[0]);

  // The first program still answers after the second has ended, and quits normally.
  EXPECT_EQ(call(parseAddress(opened[0]), "QuitApp").status, 200);
  EXPECT_TRUE(endsWithStatusZero(first));
}

}  // namespace
}  // namespace tamso
