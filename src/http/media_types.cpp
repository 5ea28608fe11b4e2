/*
 * Finds a content type in two independent ways: by a name's extension, looked up in a table built
 * once, or by the leading bytes of the content. The byte check goes from markup to fixed
 * signatures, then MP4, and lastly a text-or-binary verdict, so it always gives a type, while the
 * extension lookup can come back empty. Sniffed types are views of string literals and stay valid
 * after the call.
 */
#include "http/media_types.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace tamso::http {
namespace {

// The types a previewed website needs, fixed so that they do not depend on the system.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
};

using TypeTable = std::unordered_map<std::string, std::string>;

// Keys are lower-case extensions with their dot, the form typeByExtension looks up. If the system
// file cannot be opened, the loop never runs and the table holds the built-in types alone.
TypeTable loadTypes() {
  TypeTable table;
  std::ifstream system("/etc/mime.types");
  std::string line;
  while (std::getline(system, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string type;
    words >> type;
    if (type.starts_with("text/")) type += "; charset=utf-8";
    // emplace keeps the first type when an extension is listed twice. A line such as "image/jpeg
    // jpeg jpg" adds .jpeg and .jpg; a type without extensions adds nothing.
    for (std::string extension; words >> extension;) table.emplace("." + lowerCase(extension), type);
  }
  // Assignment, unlike emplace above, replaces a system entry, so this has to run after the file
  // is read for the built-in types to win.
  for (auto [extension, type] : kBuiltIn) table[std::string(extension)] = type;
  return table;
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// Signature with a mask (WHATWG MIME Sniffing, 6): bytes ANDed with the mask must equal the pattern.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Where the mask is 00 the pattern must be 00 too, and then any byte passes: the four size
    // bytes after "RIFF" are skipped this way.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An HTML tag at the start (after white space), case-insensitive, followed by a space or ">".
bool startsWithHtmlTag(std::string_view data) {
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  size_t start = 0;
  while (start < data.size() && isWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  std::string head = lowerCase(data.substr(start, 20));
  for (std::string_view tag : kTags) {
    // A tag with nothing after it does not count. The following byte tells "<head>" from
    // "<header>", and "<br>" fails as "<b" but matches its own entry later; "<!--" takes any byte.
    if (!startsWith(head, tag) || head.size() <= tag.size()) continue;
    char after = head[tag.size()];
    if (tag == "<!--" || after == ' ' || after == '>') return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are not binary, nor are bytes from
// 0x80 up, so UTF-8 text passes.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string typeByExtension(std::string_view name) {
  // Built once, on the first call, even when several threads arrive together; later edits of the
  // system file are not seen by this process.
  static const TypeTable table = loadTypes();
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the last dot of the last segment counts: "a/site.tar.gz" gives ".gz", while "v1.2/readme"
  // has none there and gives an empty type.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto found = table.find(lowerCase(last.substr(dot)));
  return found == table.end() ? std::string{} : found->second;
}

std::string_view sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  if (startsWithHtmlTag(head)) return "text/html; charset=utf-8";
  std::string_view trimmed = head;
  while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view pattern, mask, type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes inside patterns and masks, where a plain C string would end.
  // The byte-order marks must be tried before the text check below, since UTF-16 text usually
  // holds NUL bytes that would count as binary.
  static const Signature kSignatures[] = {
      {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
      {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
      {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
      {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
      {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
      {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
  };
  for (const auto& signature : kSignatures) {
    if (matchesMasked(head, signature.pattern, signature.mask)) return signature.type;
  }
  // ISO base media (MP4): a box size, then "ftyp" and a brand beginning with "mp4".
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    size_t boxSize = (static_cast<unsigned char>(head[0]) << 24) | (static_cast<unsigned char>(head[1]) << 16) |
                     (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
    if (boxSize % 4 == 0 && boxSize <= head.size()) {
      for (size_t at = 8; at + 3 <= boxSize; at += 4) {
        // Offset 12 holds the minor version, not a brand; a box of 24 bytes has its brands read at
        // 8, 16 and 20.
        if (at == 12) continue;
        if (head.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  // An empty file gets here with no byte to object to and counts as plain text.
  if (std::ranges::none_of(head, [](char c) { return isBinary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace tamso::http
