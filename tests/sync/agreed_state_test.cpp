// What an upload's journal tells of where it went.
#include "drive/sync/agreed_state.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(SentPayload, TheFolderAnUploadWentIntoOrNoneWhenThePayloadCannotTell) {
  struct Case {
    const char* payload;
    std::optional<std::string> folder;
  } cases[] = {
      {R"({"sha256":"aa","folderId":"d-1"})", "d-1"},
      {R"({"sha256":"aa"})", ""},  // sent to the top
      {R"({"sha256":"aa","folderId":""})", ""},
      {R"({"sha256":"aa","folderId":null})", std::nullopt},
      {R"({"sha256":"aa","folderId":7})", std::nullopt},
      {R"({"sha256":"aa","folderId":["d-1"]})", std::nullopt},
      {R"(["d-1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_payload_folder(c.payload), c.folder) << c.payload;
}

}  // namespace
}  // namespace velmora::core
