// A soak of the server manager with real run times: mixed traffic (static files with and without
// ranges, PHP, Python, Node.js) against the preview port while the served project is swapped
// every few seconds. Samples this process's resident memory and open descriptors every 10 s and
// fails when either has grown by the end. Not run by the tests:
//   tamso_soak <minutes>        (TAMSO_SERVER_RUNTIMES names the run-time folder)
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/backend_starter.hpp"
#include "http/listener.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

struct Sample {
  long rssKiB = 0;
  int descriptors = 0;
};

Sample sample() {
  Sample result;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) result.rssKiB = std::stol(line.substr(6));
  }
  DIR* listing = ::opendir("/proc/self/fd");
  while (::readdir(listing)) ++result.descriptors;
  ::closedir(listing);
  return result;
}

// One GET on a connection of its own; the status, or 0 when the server was not there (a swap
// keeps the port, but the stop at the end does not).
int get(int port, const std::string& target, const std::string& range) {
  try {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!range.empty()) request.set(http::field::range, range);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    return parser.get().result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

struct Project {
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> requests;  // target, range
};

std::vector<Project> makeProjects(const fs::path& root) {
  auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  std::string large(4 << 20, 'x');
  write(root / "static/index.html", "home");
  write(root / "static/large.bin", large);
  write(root / "php/index.php", "<?php echo 'php ', strlen(str_repeat('y', 1000));");
  write(root / "php/large.bin", large);
  write(root / "python/app.py",
        "def app(environ, start_response):\n"
        "    start_response('200 OK', [('Content-Type', 'text/plain')])\n    return [b'python']\n");
  write(root / "node/server.js",
        "require('http').createServer((q, r) => r.end('node ' + q.url))"
        ".listen(Number(process.env.PORT), process.env.HOST);\n");
  for (const char* name : {"", "static", "php", "python", "node"}) fs::permissions(root / name, fs::perms(0755));
  return {{root / "static", {{"/", ""}, {"/large.bin", ""}, {"/large.bin", "bytes=1000-200000"}}},
          {root / "php", {{"/index.php", ""}, {"/large.bin", "bytes=-65536"}}},
          {root / "python", {{"/", ""}, {"/x?y=1", ""}}},
          {root / "node", {{"/", ""}, {"/a/b", ""}}}};
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  auto catalogs = tamso::loadCatalogs();
  std::string scratchPattern = (fs::temp_directory_path() / "tamso-soak-XXXXXX").string();
  fs::path scratch = ::mkdtemp(scratchPattern.data());
  // Apache's workers run under another account when this runs as root.
  fs::create_directories(scratch / "data");
  for (const fs::path& folder : {scratch, scratch / "data"}) fs::permissions(folder, fs::perms(0755));
  ::setenv("TAMSO_SERVER_DATA", (scratch / "data").c_str(), 1);
  auto projects = makeProjects(scratch / "projects");

  tamso::ServerManagerSetup setup;
  auto free = tamso::http::listenIPv4(0);
  setup.firstPort = free->port;
  setup.lastPort = free->port + 20;
  setup.startBackend = tamso::runtimeBackendStarter();
  setup.networks = [](int, std::string_view) { return std::vector<tamso::NetworkURL>{}; };
  tamso::ServerManager manager(*catalogs, setup);
  auto started = manager.Start(projects[0].folder.native());
  if (started.error) {
    std::fprintf(stderr, "start failed: %s\n", started.error->text().c_str());
    return 1;
  }
  int port = static_cast<int>(started.value.port);

  std::atomic<size_t> current{0};
  std::atomic<long> swapEvents{0};  // raised when a swap begins and when it ends
  std::atomic<bool> done{false};
  // A request that met a swap may reach the next project, which lacks its path, or be cut
  // with the run time it was sent to: counted apart from failures that nothing explains. A
  // swap installs the next project before Start returns, so one in progress counts too.
  std::atomic<long> answered{0}, metSwap{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (size_t n = static_cast<size_t>(c); !done; ++n) {
        long eventsBefore = swapEvents;
        const auto& requests = projects[current].requests;
        const auto& [target, range] = requests[n % requests.size()];
        int status = get(port, target, range);
        if (status == 200 || status == 206) {
          ++answered;
        } else if (eventsBefore % 2 == 1 || swapEvents != eventsBefore) {
          ++metSwap;
        } else {
          ++failed;
          std::fprintf(stderr, "%s%s%s: %d\n", target.c_str(), range.empty() ? "" : " ", range.c_str(), status);
        }
      }
    });
  }

  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  auto nextSample = std::chrono::steady_clock::now();
  std::vector<Sample> samples;
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= nextSample) {
      samples.push_back(sample());
      std::printf("%4zu0 s  VmRSS %6ld KiB  descriptors %3d  answered %ld  met a swap %ld  failed %ld  swaps %ld\n",
                  samples.size() - 1, samples.back().rssKiB, samples.back().descriptors, answered.load(),
                  metSwap.load(), failed.load(), swapEvents.load() / 2);
      std::fflush(stdout);
      nextSample += 10s;
    }
    std::this_thread::sleep_for(3s);
    size_t next = (current + 1) % projects.size();
    ++swapEvents;
    auto swapped = manager.Start(projects[next].folder.native());
    if (swapped.error) std::fprintf(stderr, "swap failed: %s\n", swapped.error->text().c_str());
    current = next;
    ++swapEvents;
  }
  done = true;
  for (auto& client : clients) client.join();
  manager.Stop();
  fs::remove_all(scratch);

  // The first minute warms caches and pools up; growth is judged from there to the end.
  const Sample& base = samples[std::min<size_t>(6, samples.size() - 1)];
  const Sample& last = samples.back();
  bool grew = last.rssKiB > base.rssKiB + base.rssKiB / 5 + 4096 || last.descriptors > base.descriptors + 16;
  std::printf(
      "soak: %d min, %ld answered, %ld met a swap, %ld failed, %ld swaps; VmRSS %ld -> %ld KiB, "
      "descriptors %d -> %d: %s\n",
      minutes, answered.load(), metSwap.load(), failed.load(), swapEvents.load() / 2, base.rssKiB, last.rssKiB,
      base.descriptors, last.descriptors, grew ? "GREW" : "steady");
  return grew ? 1 : 0;
}
