// The one command adapter: arguments read in order with the first failure rejecting the call, the
// body run with what was read, and each kind of reply written.
#include "desktop/src/command/command_adapter.h"

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.h"

namespace velmora::desktop {
namespace {

struct CounterState {
  // The adapter's failure text names the missing state by this constant, as the expected
  // `missing_state` message below shows.
  static constexpr const char* kStateName = "CounterState";
  int value = 0;
};

// The sum is stored before the limit is checked, so a rejected call still changes the state. With
// 6 stored, adding 200 returns "too much" and leaves 206, which the last assertion of the test
// relies on.
Status add(CounterState& state, uint32_t amount, bool twice) {
  state.value += static_cast<int>(amount) * (twice ? 2 : 1);
  if (state.value > 100) return Error("too much");
  return {};
}

// An absent `extra` is written as JSON null instead of being left out, so the reply has both keys
// either way.
Result<nlohmann::json> echo(const std::string& text, const std::optional<std::string>& extra) {
  return nlohmann::json{{"text", text}, {"extra", extra ? nlohmann::json(*extra) : nlohmann::json()}};
}

// The angle brackets show that the reply came through this writer, since plain JSON output of 6
// would have none.
std::string write_number(const int& value) { return "<" + std::to_string(value) + ">"; }
Result<int> count(CounterState& state) { return state.value; }

std::string outcome(const CommandResult& result) {
  return result.ok() ? "ok " + result.value() : "error " + result.error().message();
}

TEST(CommandAdapterTest, ReadsInOrderRunsTheBodyAndWritesTheReply) {
  platform::HeadlessShell shell(platform::HeadlessOptions{});
  auto state = std::make_shared<CounterState>();
  // The argument descriptors stand in the order of the body's parameters, and that order also
  // decides which failure is reported when several arguments are bad.
  constexpr auto add_glue = command<add, reply::Null, arg::State<CounterState>, arg::U32<"amount">, arg::Bool<"twice">>;
  constexpr auto echo_glue = command<echo, reply::Json, arg::Text<"text">, arg::OptionalText<"extra">>;
  constexpr auto count_glue = command<count, reply::WrittenBy<write_number>, arg::State<CounterState>>;
  struct Case {
    const char* name;
    CommandGlue glue;
    nlohmann::json args;
    std::string expected;
  };
  const std::string missing_state = "error command `c` needs the managed state CounterState, and none is registered";
  // In the last row the body itself succeeds; the byte 0xFF fails when the reply is serialized,
  // and the adapter turns that exception into an ordinary error.
  const Case before_state[] = {
      // The state comes first, so its absence is the failure reported even with bad arguments.
      {"no state", add_glue, {{"amount", "x"}}, missing_state},
      {"json", echo_glue, {{"text", "a"}}, R"(ok {"extra":null,"text":"a"})"},
      {"json bad text", echo_glue, {{"text", "\xff"}}, "error [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
  };
  for (const auto& c : before_state) {
    nlohmann::json args = c.args;
    EXPECT_EQ(outcome(c.glue(CommandArgs(shell, "c", args))), c.expected) << c.name;
  }
  shell.manage(state);
  // The rows share one state and depend on their order: the two bad calls leave it at 0, "body
  // runs" adds 3 * 2, and "written by" then reads 6.
  const Case cases[] = {
      {"first bad argument wins", add_glue, {{"amount", "x"}, {"twice", 1}},
       "error invalid argument `amount` of command `c`: invalid type: string \"x\", expected u32"},
      {"second bad argument", add_glue, {{"amount", 2}}, "error invalid argument `twice` of command `c`: missing field `twice`"},
      {"body runs", add_glue, {{"amount", 3}, {"twice", true}}, "ok null"},
      {"written by", count_glue, nlohmann::json::object(), "ok <6>"},
      {"body error", add_glue, {{"amount", 200}, {"twice", false}}, "error too much"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = c.args;
    EXPECT_EQ(outcome(c.glue(CommandArgs(shell, "c", args))), c.expected) << c.name;
  }
  // 3 doubled plus 200 gives 206; a body run for either rejected call would have changed the sum.
  EXPECT_EQ(state->value, 206);
}

}  // namespace
}  // namespace velmora::desktop
