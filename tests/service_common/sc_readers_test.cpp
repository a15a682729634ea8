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
  EXPECT_EQ(parse_record(record_text(record)), record);

  // A field of another type reads as empty, and only a JSON true marks a pending delete.
  auto lenient = parse_record(R"({"binPath":7,"displayName":null,"deletePending":"true","start":"auto"})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->bin_path, "");
  EXPECT_EQ(lenient->start_type, "auto");
  EXPECT_FALSE(lenient->delete_pending);
  for (const char* refused : {"", "[]", "\"binPath\"", "{\"binPath\":", "null"})
    EXPECT_EQ(parse_record(refused), std::nullopt) << refused;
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
