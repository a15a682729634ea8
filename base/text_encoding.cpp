// Decoding text bodies by their charset label (the WHATWG Encoding Standard's labels), with
// iconv for the single- and multi-byte encodings it names.
#include "base/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>

#include "base/ascii.h"
#include "base/utf8.h"

namespace velmora {
namespace {

enum class Decoder { Utf8, Utf16Le, Utf16Be, Windows1252, XUserDefined, Replacement, Iconv };

struct Encoding {
  Decoder decoder;
  const char* iconv_name;  // for Decoder::Iconv
};

// The WHATWG Encoding Standard's labels, each with the encoding it names.
const std::unordered_map<std::string_view, Encoding>& encoding_labels() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Encoding>();
    auto add = [&](Encoding e, std::initializer_list<std::string_view> labels) {
      for (auto label : labels) t->emplace(label, e);
    };
    add({Decoder::Utf8, nullptr},
        {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
    add({Decoder::Iconv, "IBM866"}, {"866", "cp866", "csibm866", "ibm866"});
    add({Decoder::Iconv, "ISO-8859-2"}, {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592",
                                         "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"});
    add({Decoder::Iconv, "ISO-8859-3"}, {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593",
                                         "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"});
    add({Decoder::Iconv, "ISO-8859-4"}, {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594",
                                         "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"});
    add({Decoder::Iconv, "ISO-8859-5"}, {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                                         "iso88595", "iso_8859-5", "iso_8859-5:1988"});
    add({Decoder::Iconv, "ISO-8859-6"},
        {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
         "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"});
    add({Decoder::Iconv, "ISO-8859-7"},
        {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
         "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
    add({Decoder::Iconv, "ISO-8859-8"},
        {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
         "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"});
    add({Decoder::Iconv, "ISO-8859-10"},
        {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
    add({Decoder::Iconv, "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"});
    add({Decoder::Iconv, "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"});
    add({Decoder::Iconv, "ISO-8859-15"},
        {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add({Decoder::Iconv, "ISO-8859-16"}, {"iso-8859-16"});
    add({Decoder::Iconv, "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add({Decoder::Iconv, "KOI8-U"}, {"koi8-ru", "koi8-u"});
    add({Decoder::Iconv, "MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
    add({Decoder::Iconv, "CP874"}, {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add({Decoder::Iconv, "CP1250"}, {"cp1250", "windows-1250", "x-cp1250"});
    add({Decoder::Iconv, "CP1251"}, {"cp1251", "windows-1251", "x-cp1251"});
    add({Decoder::Windows1252, nullptr},
        {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
         "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
         "x-cp1252"});
    add({Decoder::Iconv, "CP1253"}, {"cp1253", "windows-1253", "x-cp1253"});
    add({Decoder::Iconv, "CP1254"},
        {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
         "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add({Decoder::Iconv, "CP1255"}, {"cp1255", "windows-1255", "x-cp1255"});
    add({Decoder::Iconv, "CP1256"}, {"cp1256", "windows-1256", "x-cp1256"});
    add({Decoder::Iconv, "CP1257"}, {"cp1257", "windows-1257", "x-cp1257"});
    add({Decoder::Iconv, "CP1258"}, {"cp1258", "windows-1258", "x-cp1258"});
    add({Decoder::Iconv, "MAC-CYRILLIC"}, {"x-mac-cyrillic", "x-mac-ukrainian"});
    add({Decoder::Iconv, "GBK"},
        {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"});
    add({Decoder::Iconv, "GB18030"}, {"gb18030"});
    add({Decoder::Iconv, "BIG5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add({Decoder::Iconv, "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add({Decoder::Iconv, "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"});
    add({Decoder::Iconv, "CP932"},
        {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"});
    add({Decoder::Iconv, "CP949"},
        {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
         "ksc5601", "ksc_5601", "windows-949"});
    add({Decoder::Replacement, nullptr},
        {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"});
    add({Decoder::Utf16Be, nullptr}, {"unicodefffe", "utf-16be"});
    add({Decoder::Utf16Le, nullptr},
        {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    add({Decoder::XUserDefined, nullptr}, {"x-user-defined"});
    return t;
  }();
  return *table;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit_at = [&](size_t i) -> uint32_t {
    auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        uint32_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacementCharacter);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, unit);
    }
  }
  if (i < bytes.size()) append_utf8(out, kReplacementCharacter);  // an odd byte left over
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80 to 0x9F; the five unassigned bytes map to the C1 controls of the same value.
  static constexpr uint16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string decode_with_iconv(const char* name, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return to_lossy_utf8(bytes);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, dst - buffer);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    append_utf8(out, kReplacementCharacter);
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++in;                        // EILSEQ: skip the offending byte
    --in_left;
  }
  char* dst = buffer;
  size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);  // the shift-state reset of stateful encodings
  out.append(buffer, dst - buffer);
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> media_type_charset(std::string_view content_type) {
  for (char c : content_type) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view s = trim_ascii_whitespace(content_type);
  size_t i = 0;
  auto token = [&]() {
    size_t start = i;
    while (i < s.size() && is_http_token_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  if (token().empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    if (s[i] != ';') return std::nullopt;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string_view name = token();
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    if (!charset && ascii_lowercase(name) == "charset") charset = value;
  }
  return charset;
}

std::string decode_text(std::string_view body, std::optional<std::string_view> charset) {
  if (body.starts_with("\xEF\xBB\xBF")) return to_lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  Encoding encoding{Decoder::Utf8, nullptr};
  if (charset) {
    auto& labels = encoding_labels();
    auto it = labels.find(ascii_lowercase(trim_ascii_whitespace(*charset)));
    if (it != labels.end()) encoding = it->second;
  }
  switch (encoding.decoder) {
    case Decoder::Utf8: return to_lossy_utf8(body);
    case Decoder::Utf16Le: return decode_utf16(body, false);
    case Decoder::Utf16Be: return decode_utf16(body, true);
    case Decoder::Windows1252: return decode_windows_1252(body);
    case Decoder::Replacement: return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Decoder::XUserDefined: {
      std::string out;
      for (char c : body) {
        auto b = static_cast<uint8_t>(c);
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Decoder::Iconv: return decode_with_iconv(encoding.iconv_name, body);
  }
  return to_lossy_utf8(body);
}

}  // namespace velmora
