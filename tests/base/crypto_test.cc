#include "base/crypto.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.h"

namespace korvo {
namespace {

TEST(Sha256, KnownDigestsInOneGoAndInPieces) {
  // FIPS 180-2 examples, and a text longer than one block with a split
  // inside a block, across a block's end and into the padding's block.
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hexEncode(sha256(c.input)), c.hex);
    for (size_t piece : {1u, 55u, 64u, 1000u}) {
      Sha256 h;
      for (size_t at = 0; at < c.input.size(); at += piece) h.update(std::string_view(c.input).substr(at, piece));
      EXPECT_EQ(hexEncode(h.finish()), c.hex) << "in pieces of " << piece;
    }
  }
}

TEST(RandomBytes, GivesWhatWasAskedAndNeverTheSameTwice) {
  EXPECT_EQ(randomBytes(0), "");
  std::set<std::string> seen;
  for (size_t n : {1u, 32u, 256u, 257u, 4096u}) {
    const std::string a = randomBytes(n);
    ASSERT_EQ(a.size(), n);
    if (n < 32) continue;
    EXPECT_TRUE(seen.insert(a).second);
    // Not all zero, as a buffer the source never filled would be.
    EXPECT_NE(a, std::string(n, '\0'));
  }
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

}  // namespace
}  // namespace korvo
