/*
 * Checks SHA-256 against known digests, as hexadecimal text, as shortened text and as raw bytes.
 * The inputs include the empty string, a million characters, and text with a zero byte inside,
 * which must be hashed by length and not cut at the zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/Digest.h"

TEST(DigestTest, SHA256MatchesTheStandardTestVectors) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : kCases) {
    // Keeps the trace short for the million-character input.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(foundation::sha256Hex(c.input), c.hex);
    EXPECT_EQ(foundation::sha256Hex(c.input, 16), c.hex.substr(0, 16));
  }
  // A limit above the full 64 digits gives all 64, without padding.
  EXPECT_EQ(foundation::sha256Hex("abc", 200).size(), 64u);
  EXPECT_EQ(foundation::sha256("abc")[0], 0xba);
}
