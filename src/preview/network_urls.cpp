#include "preview/network_urls.hpp"

#include <openssl/evp.h>
#include <spng.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <tuple>
#include <utility>

#include "platform/text.hpp"
#include "project/project_entry.hpp"

namespace tamso {
namespace {

namespace ip = boost::asio::ip;
using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr std::string_view kNameSeparator = " \u00B7 ";
constexpr std::string_view kDataURLPrefix = "data:image/png;base64,";
constexpr int kImagePixels = 256;
constexpr int kQuietModules = 4;
// Even the largest symbol (version 40) with its quiet zone fits at one pixel per module, so every
// image is exactly kImagePixels square.
static_assert(17 + 4 * QrCode::MAX_VERSION + 2 * kQuietModules <= kImagePixels);

// An address a phone can reach: IPv4 (also in IPv6-mapped form), not loopback, link-local or
// unspecified.
std::optional<ip::address_v4> reachableIPv4(std::string_view text) {
  boost::system::error_code error;
  ip::address address = ip::make_address(text, error);
  if (error) return std::nullopt;
  if (address.is_v6()) {
    if (!address.to_v6().is_v4_mapped()) return std::nullopt;
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  const ip::address_v4 ipv4 = address.to_v4();
  const bool linkLocal = (ipv4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  if (ipv4.is_loopback() || ipv4.is_unspecified() || linkLocal) return std::nullopt;
  return ipv4;
}

// Level M with no boosting keeps the symbol (and so its size on screen) predictable; byte mode for
// the whole text is what phone scanners are surest to read back unchanged.
Result<QrCode> encodeQr(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  try {
    return QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long&) {
    return fail("error.qrCode", "text too long");
  }
}

// A 1-bit greyscale raster, rows of kImagePixels / 8 bytes, leftmost pixel in the highest bit,
// 1 for white. Modules are drawn at the largest whole scale; the code with its quiet zone is
// centred and the rest is white. Each row of modules is drawn once and copied to its other rows.
std::vector<unsigned char> raster(const QrCode& code) {
  constexpr int kRowBytes = kImagePixels / 8;
  const int size = code.getSize();
  const int scale = kImagePixels / (size + 2 * kQuietModules);
  const int origin = (kImagePixels - (size + 2 * kQuietModules) * scale) / 2 + kQuietModules * scale;
  std::vector<unsigned char> pixels(kRowBytes * kImagePixels, 0xFF);
  for (int y = 0; y < size; ++y) {
    unsigned char* row = pixels.data() + (origin + y * scale) * kRowBytes;
    for (int x = 0; x < size; ++x) {
      if (!code.getModule(x, y)) continue;
      for (int column = origin + x * scale; column < origin + (x + 1) * scale; ++column) {
        row[column / 8] &= static_cast<unsigned char>(~(0x80u >> (column % 8)));
      }
    }
    for (int copy = 1; copy < scale; ++copy) std::copy_n(row, kRowBytes, row + copy * kRowBytes);
  }
  return pixels;
}

Result<std::string> encodePng(const std::vector<unsigned char>& pixels) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!context) return fail("error.qrCode", "PNG: out of memory");
  spng_ihdr header{
      .width = kImagePixels, .height = kImagePixels, .bit_depth = 1, .color_type = SPNG_COLOR_TYPE_GRAYSCALE};
  int error = spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // The whole image is 8 KiB, so a 16 KiB window loses nothing, and zlib's state stays small
  // enough for malloc's heap: its default state is mapped afresh, page by page, for every image.
  if (error == 0) error = spng_set_option(context.get(), SPNG_IMG_WINDOW_BITS, 14);
  if (error == 0) error = spng_set_option(context.get(), SPNG_IMG_MEM_LEVEL, 6);
  if (error == 0) error = spng_set_ihdr(context.get(), &header);
  if (error == 0) {
    error = spng_encode_image(context.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  size_t length = 0;
  std::unique_ptr<void, decltype(&std::free)> png(
      error == 0 ? spng_get_png_buffer(context.get(), &length, &error) : nullptr, &std::free);
  if (error != 0) return fail("error.qrCode", std::string("PNG: ") + spng_strerror(error));
  return std::string(static_cast<const char*>(png.get()), length);
}

std::string_view kindName(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::kWireless:
      return "wifi";
    case AdapterKind::kEthernet:
      return "ethernet";
    case AdapterKind::kVirtual:
      return "virtual";
    case AdapterKind::kUnknown:
      break;
  }
  return "";
}

int adapterRank(const NetworkInterface& adapter) {
  switch (adapter.kind) {
    case AdapterKind::kWireless:
      return 0;
    case AdapterKind::kEthernet:
      return 1;
    case AdapterKind::kVirtual:
      return 2;
    case AdapterKind::kUnknown:
      break;
  }
  return networkRank(adapter.name);
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);  // EVP_EncodeBlock writes a final NUL
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(start + static_cast<size_t>(written));
}

void to_json(nlohmann::ordered_json& json, const NetworkURL& network) {
  json = {{"name", network.name},        {"kind", kindName(network.kind)}, {"url", network.url},
          {"qrCode", network.qrCode},    {"httpsUrl", network.httpsUrl},   {"caUrl", network.caUrl},
          {"caQrCode", network.caQrCode}};
}

int networkRank(std::string_view name) {
  std::string lower = lowerCase(name);
  const auto containsAny = [&lower](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&lower](std::string_view word) { return lower.contains(word); });
  };
  // Wireless is tested first: "Wi-Fi (virtual)" is still the adapter a phone shares a network with.
  if (containsAny({"wi-fi", "wifi", "wlan"})) return 0;
  if (containsAny({"virtual", "vethernet", "vmware", "vpn", "wsl", "docker", "tailscale", "zerotier", "loopback"})) {
    return 2;
  }
  return 1;
}

Result<std::string> qrCodeDataURL(std::string_view text) {
  auto code = encodeQr(text);
  if (!code) return std::unexpected(code.error());
  auto png = encodePng(raster(*code));
  if (!png) return std::unexpected(png.error());
  std::string url(kDataURLPrefix);
  appendBase64(url, *png);
  return url;
}

std::vector<NetworkURL> networkURLs(std::span<const NetworkInterface> interfaces, int port) {
  struct Ranked {
    int rank;
    bool offDefaultRoute;
    NetworkURL network;
  };
  std::vector<Ranked> ranked;
  std::vector<std::string> seen;
  for (const NetworkInterface& interface : interfaces) {
    if (!interface.connected || interface.loopback) continue;
    for (const InterfaceAddress& address : interface.addresses) {
      const auto ipv4 = reachableIPv4(address.address);
      if (!ipv4) continue;
      std::string text = ipv4->to_string();
      // Each address once, under the first interface that carries it.
      if (std::ranges::find(seen, text) != seen.end()) continue;
      seen.push_back(text);
      std::string url = "http://" + text + ":" + std::to_string(port) + "/";
      auto qrCode = qrCodeDataURL(url);
      if (!qrCode) continue;
      ranked.push_back(
          {adapterRank(interface),
           !interface.defaultRoute,
           {interface.name + std::string(kNameSeparator) + text, std::move(url), std::move(*qrCode), interface.kind}});
    }
  }
  // std::string_view compares bytes as unsigned, so UTF-8 names order by their encoding.
  std::ranges::stable_sort(ranked, {}, [](const Ranked& entry) {
    return std::tuple(entry.rank, entry.offDefaultRoute, std::string_view(entry.network.name));
  });
  std::vector<NetworkURL> networks;
  networks.reserve(ranked.size());
  for (Ranked& entry : ranked) networks.push_back(std::move(entry.network));
  return networks;
}

std::vector<NetworkURL> networkURLs(int port) {
  auto interfaces = listNetworkInterfaces();
  if (!interfaces) return {};
  return networkURLs(*interfaces, port);
}

std::vector<NetworkURL> projectNetworkURLs(std::span<const NetworkInterface> interfaces, int port,
                                           std::string_view entryPath) {
  std::vector<NetworkURL> networks = networkURLs(interfaces, port);
  if (entryPath.empty()) return networks;
  const std::string path = entryURLPath(entryPath);
  for (NetworkURL& network : networks) {
    network.url += path;
    // A URL too long for any QR code keeps the code of the bare address: it still opens the site.
    if (auto qrCode = qrCodeDataURL(network.url)) network.qrCode = std::move(*qrCode);
  }
  return networks;
}

std::vector<NetworkURL> projectNetworkURLs(int port, std::string_view entryPath) {
  auto interfaces = listNetworkInterfaces();
  if (!interfaces) return {};
  return projectNetworkURLs(*interfaces, port, entryPath);
}

}  // namespace tamso
