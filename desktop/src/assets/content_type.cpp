// Sniffing follows the signatures browsers use for unlabelled resources; the path table is the
// fallback and the rule for SVG.
#include "desktop/src/assets/content_type.h"

#include <array>
#include <cctype>

namespace velmora::desktop {
namespace {

// Finds a content type in two independent ways: from a resource's leading bytes or from its path.
// The byte route tries the HTML tags, then the XML declaration, WebP and the fixed signatures, and
// returns no value when none match, leaving the fallback to the caller. The path route always
// answers. Both return views of string literals, so a result stays valid after the argument is
// gone.
bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

bool is_whitespace_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A leading tag, compared without regard to case after white space, ended by a blank or ">".
bool starts_with_tag(std::string_view bytes, std::string_view tag, bool needs_terminator) {
  size_t i = 0;
  while (i < bytes.size() && is_whitespace_byte(bytes[i])) ++i;
  // `i` never passes the size, so the subtraction cannot wrap. Counting the terminator here keeps
  // the read of `next` below in range; a bare "<P" at the end of the input is no match.
  if (bytes.size() - i < tag.size() + (needs_terminator ? 1 : 0)) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    // Only the input is upper-cased, so an entry of the tag table with a lower-case letter would
    // never match.
    if (std::toupper(static_cast<unsigned char>(bytes[i + k])) != static_cast<unsigned char>(tag[k])) return false;
  }
  if (!needs_terminator) return true;
  char next = bytes[i + tag.size()];
  // Keeps a short tag from matching a longer one: for "<body>", "<B" is followed by "o" and fails,
  // and the later entry "<BODY" matches.
  return next == ' ' || next == '>';
}

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;
// The `sv` suffix keeps the NUL bytes: as a plain C string, a prefix starting with \x00 would be
// empty and match any input. "\x00" stands apart from "asm" because the hex escape would otherwise
// take in the "a".
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, "image/png"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\xff\xd8\xff"sv, "image/jpeg"},
    {"BM"sv, "image/bmp"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"OTTO"sv, "font/otf"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\x1f\x8b\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"\x00" "asm"sv, "application/wasm"},
    {"OggS\x00"sv, "application/ogg"},
};

}  // namespace

std::optional<std::string_view> sniff_content_type(std::string_view bytes) {
  for (auto tag : kHtmlTags) {
    if (starts_with_tag(bytes, tag, true)) return "text/html";
  }
  if (starts_with_tag(bytes, "<?XML", false)) return "text/xml";
  // 14 is offset 8 plus the 6 bytes compared; bytes 4 to 7 hold the RIFF length, which varies and
  // is skipped.
  if (bytes.size() >= 14 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 6) == "WEBPVP") return "image/webp";
  for (const auto& s : kSignatures) {
    if (starts_with_bytes(bytes, s.prefix)) return s.type;
  }
  return std::nullopt;
}

std::string_view content_type_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  // "a/b.min.js" gives "js", and a path ending in "." gives an empty text that no entry matches.
  // The comparison is case-sensitive, so "A.CSS" falls through to text/html.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTable[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},       {"less", "text/css"},
      {"sass", "text/css"},                {"styl", "text/css"},      {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.type;
  }
  return "text/html";
}

}  // namespace velmora::desktop
