#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "preview/network_urls.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

std::string pngOf(std::string_view dataURL) {
  EXPECT_TRUE(dataURL.starts_with(kPrefix));
  std::string_view text = dataURL.substr(kPrefix.size());
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(length, 0) << "not Base64";
  bytes.resize(std::max(0, length) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return bytes;
}

// The image as 8-bit grey pixels, row by row.
struct Image {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> grey;

  bool dark(unsigned x, unsigned y) const { return grey[y * width + x] == 0; }
};

Image decode(const std::string& png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(context.get(), png.data(), png.size());
  spng_ihdr header{};
  EXPECT_EQ(spng_get_ihdr(context.get(), &header), 0) << "not a PNG";
  Image image{header.width, header.height, {}};
  size_t size = 0;
  spng_decoded_image_size(context.get(), SPNG_FMT_G8, &size);
  image.grey.resize(size);
  EXPECT_EQ(spng_decode_image(context.get(), image.grey.data(), size, SPNG_FMT_G8, 0), 0);
  return image;
}

#ifndef _WIN32  // zbarimg, the scanner, is a Linux tool
// What a phone's scanner reads: zbarimg's decoding of the image.
std::string scan(const std::string& png) {
  test::TempDir folder;
  const auto file = folder.write("code.png", png);
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("zbarimg --raw -q '" + file.string() + "'").c_str(), "r"),
                                                &pclose);
  std::string output;
  char buffer[4096];
  while (size_t read = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, read);
  if (output.ends_with('\n')) output.pop_back();
  return output;
}
#endif

TEST(QRCodeImage, ScansBackToExactlyTheURL) {
  for (const std::string& url :
       std::vector<std::string>{"http://192.168.1.20:8080/", "http://192.168.1.20:8080/pages/a%20b.html",
                                "http://10.0.0.2:8180/" + std::string(600, 'p') + ".html"}) {
    auto dataURL = qrCodeDataURL(url);
    ASSERT_TRUE(dataURL) << dataURL.error().text();
    const std::string png = pngOf(*dataURL);
    const Image image = decode(png);
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 256u);
    EXPECT_TRUE(std::ranges::all_of(image.grey, [](unsigned char grey) { return grey == 0 || grey == 255; }))
        << "black on white only";
#ifndef _WIN32
    EXPECT_EQ(scan(png), url);
#endif
  }
}

// 19 bytes need version 2 (25 modules) at level M; at level Q they would still fit version 2, so a
// boosted level would show in the format bits.
TEST(QRCodeImage, CentresTheCodeWithItsQuietZoneAtLevelM) {
  const Image image = decode(pngOf(qrCodeDataURL("http://10.0.0.2:80/").value()));
  ASSERT_EQ(image.width, 256u);
  // 25 + 8 quiet modules at 7 pixels make 231; the 25 pixels left are split 12 and 13.
  constexpr unsigned kScale = 7, kFirst = 12 + 4 * kScale, kEnd = kFirst + 25 * kScale;
  unsigned left = 256, top = 256, right = 0, bottom = 0;
  for (unsigned y = 0; y < 256; ++y) {
    for (unsigned x = 0; x < 256; ++x) {
      if (!image.dark(x, y)) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x + 1),
      bottom = std::max(bottom, y + 1);
    }
  }
  EXPECT_EQ(std::vector({left, top, right, bottom}), std::vector({kFirst, kFirst, kEnd, kEnd}));
  // The level's two bits, masked with 0b10, sit in row 8 at columns 0 and 1: M is dark, light.
  const auto module = [&](unsigned x, unsigned y) {
    return image.dark(kFirst + x * kScale + 3, kFirst + y * kScale + 3);
  };
  EXPECT_TRUE(module(0, 8));
  EXPECT_FALSE(module(1, 8));
}

}  // namespace
}  // namespace tamso
