// What pages send to the window shell: bridge calls, and the files asset URLs name.
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// Exercises the text side of the page bridge without a window: calls are read from JSON, answers
// and events are written as lines or script, and asset URLs are turned into file paths. The id
// travels as raw JSON text from request to answer, so "4" and 4 stay different ids.
// BridgeLineReader is tested apart from the parser: it cuts chunks into lines and marks those over
// its limit, and oversized_bridge_request finds the id in the head of such a call.
TEST(PageBridgeTest, ReadsCallsAndTellsMalformedOnesFromNoise) {
  // The id decides whether broken text gets an answer: a call cut off after "id":4 is reported
  // against 4, while [1,,] breaks before the id is reached and the text is dropped. Numbers serve
  // as ids when their value is whole, with their spelling kept: 1.0 and 2E3 pass, 4.5 and the
  // overflowing 1e999 do not.
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: not a call, no answer
    std::string name;
    nlohmann::json args;
    std::optional<std::string> error;
  };
  // Missing and null args both come out as this empty object, not as null.
  const nlohmann::json none = nlohmann::json::object();
  // The depth limit counts the call's own braces: 510 brackets inside args inside the call make
  // 512 levels and pass, while 513 brackets directly under the call make 514 and are refused.
  // Brackets inside a string do not count.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"login","args":{"request":{"email":"a"}}})", "1", "login", {{"request", {{"email", "a"}}}}, {}},
      {R"({"id":2,"cmd":"event.listen"})", "2", "event.listen", none, {}},
      {R"({"id":3,"cmd":"x","args":null})", "3", "x", none, {}},
      {R"({"id":4.5,"cmd":"x","args":{}})", {}, "", none, {}},
      {R"({"id":"4","cmd":"x","window":"main"})", R"("4")", "x", none, {}},
      {R"({"args":{},"id":-4,"cmd":"x"})", "-4", "x", none, {}},
      {R"({"id":4,"cmd":"x","args":{"a":tru)", "4", "", none, "the call is not valid JSON"},
      {R"({"id":4,"cmd":"x"}{})", "4", "", none, "the call is not valid JSON"},
      {R"({"id":4,"cmd":"x","args":{"s":"[[[[["}})", "4", "x", {{"s", "[[[[["}}, {}},
      {R"({"id":4,"cmd":"x","args":)" + std::string(513, '[') + std::string(513, ']') + "}", "4", "", none,
       "the call is nested deeper than 512 levels"},
      {R"({"id":4,"cmd":"x","args":{"a":)" + std::string(510, '[') + std::string(510, ']') + "}}", "4", "x",
       nlohmann::json::parse(R"({"a":)" + std::string(510, '[') + std::string(510, ']') + "}"), {}},
      {R"({"a":[1,{"id":2}],"id":3,"cmd":"x"})", "3", "x", none, {}},
      {R"({"a":[1,,],"id":3,"cmd":"x"})", {}, "", none, {}},
      {R"({"id":1.0,"cmd":"x"})", "1.0", "x", none, {}},
      {R"({"id":2E3,"cmd":"x"})", "2E3", "x", none, {}},
      {R"({"id":1e999,"cmd":"x"})", {}, "", none, {}},
      {R"({"id":false,"cmd":"x"})", {}, "", none, {}},
      {R"({"id":5,"cmd":7})", "5", "", none, "the call has no command name"},
      {R"({"id":6})", "6", "", none, "the call has no command name"},
      {R"({"id":7,"cmd":"x","args":[1]})", "7", "x", none, "the arguments of a call must be a JSON object"},
      {R"({"id":8,"cmd":"x","args":"a"})", "8", "x", none, "the arguments of a call must be a JSON object"},
      {R"({"id":"9","cmd":"x"})", R"("9")", "x", none, {}},
      {R"({"cmd":"x"})", {}, "", none, {}},
      {R"([1])", {}, "", none, {}},
      {"not json", {}, "", none, {}},
      {"", {}, "", none, {}},
  };
  for (const auto& c : cases) {
    auto request = read_bridge_request(c.text);
    // Must stop the test on a mismatch, because c.id is dereferenced below.
    ASSERT_EQ(request.has_value(), c.id.has_value()) << c.text;
    if (!request) continue;
    EXPECT_EQ(request->id, *c.id) << c.text;
    EXPECT_EQ(request->error, c.error) << c.text;
    EXPECT_EQ(request->name, c.name) << c.text;
    // For a refused call the rows hold only a filler in args, so it is not compared.
    if (!c.error) {
      EXPECT_EQ(request->args, c.args) << c.text;
    }
  }
}

TEST(PageBridgeTest, TheCallerWindowOfAHeadlessLineIsRead) {
  auto request = read_bridge_request(R"({"id":1,"cmd":"window.title","window":"main"})");
  ASSERT_TRUE(request);
  // The window is read from the top level of the call, beside cmd, and not from args.
  EXPECT_EQ(request->window, "main");
}

TEST(PageBridgeTest, AnswersAndEventsKeepTheIdInTheFormItCame) {
  // Id and value are put in as ready JSON text, so the quotes around "a" are the caller's own.
  EXPECT_EQ(bridge_answer_line(R"("a")", true, "{}"), R"({"id":"a","ok":{}})");
  EXPECT_EQ(bridge_answer_line("7", false, R"("no")"), R"({"id":7,"error":"no"})");
  // The event name is plain text and gets escaped, unlike the payload, which is already JSON.
  EXPECT_EQ(bridge_event_line("x\"y", "null"), R"({"event":"x\"y","payload":null})");
  // The script tests for the receiver first, so on a page without it the answer does nothing. It
  // carries ok as a flag beside value, where the line form uses ok or error as the key.
  EXPECT_EQ(bridge_answer_script(R"("a")", false, "1"),
            R"(if (window.__VELMORA_IPC__) window.__VELMORA_IPC__.receive({"id":"a","ok":false,"value":1});)");
  EXPECT_EQ(command_not_found_text("a.b"), "Command a.b not found");
}

TEST(PageBridgeTest, OversizedCallsAreRefusedWithTheIdTheirHeadHolds) {
  // The text ends inside the blob string and cannot be parsed as a whole; the id has to come from
  // the part that is there.
  auto with_id = oversized_bridge_request(R"({"id":"big","cmd":"echo","args":{"blob":"xxxxxxxx)");
  EXPECT_EQ(with_id.id, R"("big")");
  EXPECT_EQ(with_id.error, "the call is longer than 16 MiB");
  EXPECT_EQ(oversized_bridge_request(R"({"cmd":"echo","args":{"blob":"xxxx)").id, "null");
}

// Lines come out whole wherever the chunks are cut; a line over the limit comes out as a refusal
// holding only its head, and the memory it took is let go.
TEST(BridgeLineReaderTest, SplitsAtLineFeedsAndRefusesOverlongLines) {
  struct Line {
    std::string text;
    bool oversized;
    // Lets the vectors be compared whole, text and flag together.
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;
  // Of a refused line only its beginning is kept, for the id.
  auto sink = [&](std::string text, bool oversized) {
    lines.push_back({oversized ? text.substr(0, 5) : std::move(text), oversized});
  };

  // With a limit of 64 bytes, the run of 65 L is one too long, and c with its 100 M makes 101.
  BridgeLineReader reader(64);
  const std::string input = "a\r\nbb\n\n" + std::string(65, 'L') + "\nc" + std::string(100, 'M') + "\nlast";
  // The first piece of 7 bytes holds three whole lines, the L run is spread over ten pieces and
  // must be carried along, and substr shortens the last piece to the 4 bytes of "last".
  for (size_t cut = 0; cut < input.size(); cut += 7) reader.feed(std::string_view(input).substr(cut, 7), sink);
  // No line feed follows "last", so only finish can hand it over.
  reader.finish(sink);
  EXPECT_EQ(lines, (std::vector<Line>{{"a", false},
                                      {"bb", false},
                                      {"", false},
                                      {"LLLLL", true},
                                      {"cMMMM", true},
                                      {"last", false}}));
}

TEST(BridgeLineReaderTest, AHugeLineFedInSmallPiecesIsLetGo) {
  BridgeLineReader reader;
  std::vector<std::pair<size_t, bool>> lines;
  // Keeps sizes only, so the test does not hold the huge text itself.
  auto sink = [&](std::string text, bool oversized) { lines.emplace_back(text.size(), oversized); };
  const std::string piece(4096, 'x');
  reader.feed(R"({"id":1,"cmd":"echo","args":{"a":")", sink);
  size_t peak = 0;
  // Goes 4 MiB past the limit with no line feed, so the memory must be let go while the line is
  // still open.
  for (size_t fed = 0; fed < kMaxBridgeCall + (size_t{4} << 20); fed += piece.size()) {
    reader.feed(piece, sink);
    peak = std::max(peak, reader.held_bytes());
  }
  EXPECT_LE(reader.held_bytes(), size_t{64} << 10);  // past the limit only the head stays
  // Shows that the text really was buffered on the way up; a reader that held nothing would pass
  // the other bounds.
  EXPECT_GE(peak, kMaxBridgeCall / 2);
  reader.feed("\"}}\n", sink);
  // However many pieces it took, the refused line reaches the sink once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].second);
  EXPECT_LE(lines[0].first, size_t{64} << 10);
  EXPECT_LE(reader.held_bytes(), size_t{64});  // the next line starts from nothing
}

TEST(PageBridgeTest, AssetUrlsNameAbsolutePathsOfTheirOriginOnly) {
  const std::string origin = "asset://localhost/";
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // The slash after the origin is not part of the path, so %2Fa.png and /a.png both give /a.png,
  // while relative.png has no leading slash left and is refused. Query and fragment are cut off
  // before decoding: ?v=2#top disappears, but %3F survives as a question mark in the file name. A
  // decoded zero byte is refused; it would end the path early in C calls.
  const std::vector<Case> cases = {
      {"asset://localhost/%2Fhome%2Fa%2F.velmora-app-cache%2Ff%20x.png", "/home/a/.velmora-app-cache/f x.png"},
      {"asset://localhost//home/a/b.png", "/home/a/b.png"},
      {"asset://localhost/%2Fa%2F..%2Fb", "/a/../b"},  // judged later, on the canonical path
      {"asset://localhost/%2Fa.png?v=2#top", "/a.png"},
      {"asset://localhost/%2Fa%3Fb.png", "/a?b.png"},
      {"asset://localhost/relative.png", {}},
      {"asset://localhost/", {}},
      {"asset://localhost/%2Fa%00b", {}},
      {"asset://elsewhere/%2Fa.png", {}},
      {"http://localhost/%2Fa.png", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_request_path(c.url, origin), c.path) << c.url;
}

}  // namespace
}  // namespace velmora::platform
