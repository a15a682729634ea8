// What pages send to the window shell: bridge calls, and the files asset URLs name.
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(PageBridgeTest, ReadsCallsAndTellsMalformedOnesFromNoise) {
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: not a call, no answer
    std::string name;
    nlohmann::json args;
    std::optional<std::string> error;
  };
  const nlohmann::json none = nlohmann::json::object();
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"login","args":{"request":{"email":"a"}}})", "1", "login", {{"request", {{"email", "a"}}}}, {}},
      {R"({"id":2,"cmd":"event.listen"})", "2", "event.listen", none, {}},
      {R"({"id":3,"cmd":"x","args":null})", "3", "x", none, {}},
      {R"({"id":4.5,"cmd":"x","args":{}})", "4.5", "x", none, {}},
      {R"({"id":5,"cmd":7})", "5", "", none, "the call has no command name"},
      {R"({"id":6})", "6", "", none, "the call has no command name"},
      {R"({"id":7,"cmd":"x","args":[1]})", "7", "x", none, "the arguments of a call must be a JSON object"},
      {R"({"id":8,"cmd":"x","args":"a"})", "8", "x", none, "the arguments of a call must be a JSON object"},
      {R"({"id":"9","cmd":"x"})", {}, "", none, {}},
      {R"({"cmd":"x"})", {}, "", none, {}},
      {R"([1])", {}, "", none, {}},
      {"not json", {}, "", none, {}},
      {"", {}, "", none, {}},
  };
  for (const auto& c : cases) {
    auto request = read_bridge_request(c.text);
    ASSERT_EQ(request.has_value(), c.id.has_value()) << c.text;
    if (!request) continue;
    EXPECT_EQ(request->id, *c.id) << c.text;
    EXPECT_EQ(request->error, c.error) << c.text;
    EXPECT_EQ(request->name, c.name) << c.text;
    if (!c.error) {
      EXPECT_EQ(request->args, c.args) << c.text;
    }
  }
}

TEST(PageBridgeTest, AssetUrlsNameAbsolutePathsOfTheirOriginOnly) {
  const std::string origin = "asset://localhost/";
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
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
