// The cost of one preview address: QR encoding, the PNG image and its Base64 data URL. The server
// manager pays it for every address at every start and refresh, twice with an entry page, while
// holding its lock.
#include <benchmark/benchmark.h>

#include <string>

#include "preview/network_urls.hpp"

namespace {

void qrCodeDataURL(benchmark::State& state, const std::string& url) {
  for (auto _ : state) benchmark::DoNotOptimize(tamso::qrCodeDataURL(url));
}

BENCHMARK_CAPTURE(qrCodeDataURL, address, std::string("http://192.168.1.20:8080/"));
BENCHMARK_CAPTURE(qrCodeDataURL, entryPage, std::string("http://192.168.1.20:8080/pages/a%20b.html"));
BENCHMARK_CAPTURE(qrCodeDataURL, longEntryPage, "http://192.168.1.20:8080/" + std::string(400, 'p') + ".html");

}  // namespace
