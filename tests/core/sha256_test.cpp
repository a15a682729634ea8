// sha256_hex and the streamed digest against the FIPS 180-4 example messages.
#include "core/src/digest/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::core {
namespace {

TEST(Sha256HexTest, MatchesStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
    // The same bytes in uneven pieces, as a streamed upload hands them over.
    Sha256Stream stream;
    for (size_t at = 0, piece = 1; at < c.input.size(); at += piece, piece = piece * 3 % 65521 + 1)
      stream.update(c.input.data() + at, std::min(piece, c.input.size() - at));
    EXPECT_EQ(stream.finish(), c.digest) << c.input.substr(0, 20);
  }
}

TEST(Sha256HexTest, HashesEveryByteIncludingZeros) {
  // Bytes after a zero byte must count: a C-string slip would hash only "a".
  std::string with_zero("a\0b", 3);
  EXPECT_NE(sha256_hex(with_zero), sha256_hex("a"));
  EXPECT_EQ(sha256_hex(with_zero).size(), 64u);
}

}  // namespace
}  // namespace velmora::core
