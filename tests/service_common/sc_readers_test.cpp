// velmora-sc's readers without the program: the record file's text, the command line it names, and
// what the supervisor takes from its service's notification datagrams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service_common/sc/service_records.h"
#include "service_common/sc/supervisor_notifications.h"

namespace velmora::sc {
namespace {

TEST(ServiceRecordText, ReadsBackAsWrittenAndToleratesOtherTypes) {
  ServiceRecord record{"\"/usr/libexec/velmora/velmora_pelgrun_service\" --run-tunnel \"/var/lib/Velmora AI/t.conf\"",
                       "WireGuard Tunnel: VelmoraPelgrun", "Tunnel \"é\"", "unrestricted", "demand", "Nsi/TcpIp", true};
  Result<std::string> text = record_text(record);
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_EQ(parse_record(*text), record);

  // A field of another type reads as empty, and only a JSON true marks a pending delete.
  auto lenient = parse_record(R"({"binPath":7,"displayName":null,"deletePending":"true","start":"auto"})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->bin_path, "");
  EXPECT_EQ(lenient->start_type, "auto");
  EXPECT_FALSE(lenient->delete_pending);
  for (const char* refused : {"", "[]", "\"binPath\"", "{\"binPath\":", "null"})
    EXPECT_EQ(parse_record(refused), std::nullopt) << refused;
}

// Bytes that are not UTF-8 (from a command line or a caller's path) cannot go into the JSON text:
// refused by name, never thrown and never changed into another command line.
TEST(ServiceRecordText, AFieldThatIsNotUtf8IsRefusedByName) {
  struct Case {
    std::string ServiceRecord::*field;
    const char* key;
  } cases[] = {
      {&ServiceRecord::bin_path, "binPath"},    {&ServiceRecord::display_name, "displayName"},
      {&ServiceRecord::description, "description"}, {&ServiceRecord::sid_type, "sidType"},
      {&ServiceRecord::start_type, "start"},    {&ServiceRecord::depend, "depend"},
  };
  for (const Case& c : cases) {
    for (const char* bad : {"/opt/caf\xE9/svc", "\xC3", "a\xED\xA0\x80" "b"}) {  // Latin-1, cut short, a surrogate
      ServiceRecord record{"/bin/true", "Name", "", "", "demand", "", false};
      record.*(c.field) = bad;
      Result<std::string> text = record_text(record);
      ASSERT_FALSE(text.ok()) << c.key;
      EXPECT_EQ(text.error().full(), std::string("the service record's ") + c.key + " is not UTF-8");
    }
  }
}

TEST(ServiceRecordText, CommandLineSplitsAtBlanksOutsideQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {R"("/opt/Velmora AI/svc" --run-tunnel "/a b/c.conf")", {"/opt/Velmora AI/svc", "--run-tunnel", "/a b/c.conf"}},
      {" \t/bin/true\t\tx  ", {"/bin/true", "x"}},
      {R"(/bin/env "" a""b)", {"/bin/env", "", "ab"}},
      {R"("unclosed quote)", {"unclosed quote"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(SupervisorNotifications, StatesANotificationMovesTo) {
  struct Case {
    const char* text;
    bool stop_forwarded;
    std::optional<State> state;
  } cases[] = {
      {"READY=1\nSTATUS=up", false, State::running},
      {"READY=1", true, std::nullopt},  // a stop already passed on stays a stop
      {"STATUS=x\nSTOPPING=1", false, State::stop_pending},
      {"READY=1\nSTOPPING=1", false, State::stop_pending},
      {"STOPPING=1", true, State::stop_pending},
      {"STATUS=READY", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(notified_state(c.text, c.stop_forwarded), c.state) << c.text;
}

TEST(SupervisorNotifications, OnlyTheAwaitedSendersDatagramsAreRead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  char buffer[16];
  for (pid_t sender : {::getpid() + 1, ::getpid()}) {
    ASSERT_EQ(::send(pair[0], "READY=1", 7, 0), 7);
    ssize_t n = receive_notification(pair[1], buffer, sizeof buffer, sender);
    EXPECT_EQ(n, sender == ::getpid() ? 7 : 0);
  }
  EXPECT_EQ(std::string(buffer, 7), "READY=1");
  // A longer datagram is cut to the buffer.
  std::string longer(40, 'x');
  ASSERT_EQ(::send(pair[0], longer.data(), longer.size(), 0), 40);
  EXPECT_EQ(receive_notification(pair[1], buffer, sizeof buffer, ::getpid()), 16);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velmora::sc
