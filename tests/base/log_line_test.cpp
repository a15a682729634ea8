// Log entry texts of the desktop log and the service logs.
#include "base/log_line.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Compares whole log entries, down to the final newlines. Both formats put the time, level, source
// and message first; a desktop entry then adds its details, if they hold text, and closes with an
// empty line, while a service entry stops after one newline.
TEST(LogLine, DesktopEntryAddsDetailsOnlyWhenTheyHoldText) {
  struct Case {
    std::optional<std::string_view> details;
    std::string expected;
  };
  const std::string head = "[1797184312123] ERROR auth.login: Desktop login failed\n";
  // White space is judged by Unicode, but only to decide whether details count as text: the row
  // with "  error sending request" keeps its leading and trailing spaces.
  const Case cases[] = {
      {std::nullopt, head + "\n"},
      {"", head + "\n"},
      {" \t\r\n", head + "\n"},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", head + "\n"},  // no-break, ideographic and line separator spaces
      {"  error sending request\nsecond line ", head + "  error sending request\nsecond line \n\n"},
      {"\xE2\x80\x8B", head + "\xE2\x80\x8B\n\n"},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_desktop_log_entry(1797184312123, "ERROR", "auth.login", "Desktop login failed", c.details),
              c.expected);
  }
}

TEST(LogLine, MessagesAreWrittenUnchangedAndTimesBeforeTheEpochReadZero) {
  EXPECT_EQ(format_desktop_log_entry(-5, "INFO", "tray.menu", "Quitting desktop app"),
            "[0] INFO tray.menu: Quitting desktop app\n\n");
  EXPECT_EQ(format_desktop_log_entry(7, "warn", "ui.x", "a\nb: c"), "[7] warn ui.x: a\nb: c\n\n");
  EXPECT_EQ(format_service_log_entry(1797184312123, "ERROR", "connect", "connect tunnel: sc.exe failed"),
            "[1797184312123] ERROR connect: connect tunnel: sc.exe failed\n");
  EXPECT_EQ(format_service_log_entry(-1, "INFO", "tunnel", ""), "[0] INFO tunnel: \n");
}

}  // namespace
}  // namespace velmora
