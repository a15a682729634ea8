// Log entry texts of the desktop error-report log and the two service logs.
#include "base/log_line.h"

#include <array>

namespace velmora {
namespace {

// True when the text is empty or only Unicode white space (the White_Space property).
bool is_blank(std::string_view text) {
  // The entries are two or three bytes long, so each is compared as a whole prefix and removed by
  // its own length.
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  while (!text.empty()) {
    char c = text.front();
    // '\t' to '\r' are five adjacent codes: tab, line feed, vertical tab, form feed and carriage
    // return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_prefix(1);
      continue;
    }
    bool matched = false;
    for (std::string_view space : kWide) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        matched = true;
        break;
      }
    }
    // The first thing that is not white space settles the answer, including a stray byte that
    // completes no entry.
    if (!matched) return false;
  }
  return true;
}

// Builds the line both formats share. Line breaks inside the message are kept as they are.
std::string entry_head(int64_t unix_millis, std::string_view level, std::string_view name, std::string_view message) {
  std::string out = "[" + std::to_string(unix_millis < 0 ? 0 : unix_millis) + "] ";
  out.append(level).append(" ").append(name).append(": ").append(message).append("\n");
  return out;
}

}  // namespace

std::string format_desktop_log_entry(int64_t unix_millis, std::string_view level, std::string_view target,
                                     std::string_view message, std::optional<std::string_view> details) {
  std::string out = entry_head(unix_millis, level, target, message);
  // The blank test only decides whether details are written; they go out untrimmed, so " x " keeps
  // both spaces.
  if (details && !is_blank(*details)) out.append(*details).append("\n");
  out.append("\n");
  return out;
}

std::string format_service_log_entry(int64_t unix_millis, std::string_view level, std::string_view action,
                                     std::string_view message) {
  return entry_head(unix_millis, level, action, message);
}

}  // namespace velmora
