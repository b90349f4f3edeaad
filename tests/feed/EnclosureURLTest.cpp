/*
 * Runs a table of raw enclosure addresses through encodedEnclosureURL and checks the exact result,
 * that a second pass leaves it alone, and that foundation::URL accepts it.
 */
#include "feed/detail/EnclosureURL.h"

#include <gtest/gtest.h>

#include <string_view>

#include "foundation/URL.h"

namespace {

using feed::detail::encodedEnclosureURL;

TEST(EnclosureURLTest, CharactersAURLCannotHoldArePercentEncodedOnce) {
  // The views are built from plain literals, so a row ends at its first NUL byte and cannot test
  // one.
  struct Case {
    std::string_view raw;
    std::string_view encoded;
  };
  // A percent sign stays only before two hex digits: "%2f" is kept, while "%zz%4" becomes
  // "%25zz%254". The first # stays as the fragment mark and later ones become %23; brackets stay
  // around the IPv6 host but are encoded in a path or query.
  const Case kCases[] = {
      {"https://h.example/a/b.mp3?x=1#t=10", "https://h.example/a/b.mp3?x=1#t=10"},
      {"https://h.example/My Show/Episode 1.mp3", "https://h.example/My%20Show/Episode%201.mp3"},
      {"  https://h.example/a.mp3\n\t", "https://h.example/a.mp3"},
      {"https://h.example/a%20b.mp3", "https://h.example/a%20b.mp3"},
      {"https://h.example/a%2fb%C3%A9.mp3", "https://h.example/a%2fb%C3%A9.mp3"},
      {"https://h.example/100%.mp3", "https://h.example/100%25.mp3"},
      {"https://h.example/%zz%4", "https://h.example/%25zz%254"},
      {"https://h.example/caf\xC3\xA9 \xE2\x80\x94 1.mp3", "https://h.example/caf%C3%A9%20%E2%80%94%201.mp3"},
      {"https://h.example/a\"<>\\^`{|}.mp3", "https://h.example/a%22%3C%3E%5C%5E%60%7B%7C%7D.mp3"},
      {"https://h.example/a\x01\x7f.mp3", "https://h.example/a%01%7F.mp3"},
      {"https://h.example/a.mp3?q=a b&r=[1]", "https://h.example/a.mp3?q=a%20b&r=%5B1%5D"},
      {"https://[2001:db8::1]:8443/a b.mp3", "https://[2001:db8::1]:8443/a%20b.mp3"},
      {"https://h.example/a.mp3#one#two", "https://h.example/a.mp3#one%23two"},
      {"media/a b.mp3", "media/a%20b.mp3"},
      // What decides by its place, first and last.
      {"#a#b", "#a%23b"},
      {"[a] b", "%5Ba%5D%20b"},
      {"https://h.example/a.mp3%", "https://h.example/a.mp3%25"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    // EXPECT failures do not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.raw);
    std::string encoded = encodedEnclosureURL(c.raw);
    EXPECT_EQ(encoded, c.encoded);
    // Encoding what is encoded changes nothing, and the URL parser takes the result.
    EXPECT_EQ(encodedEnclosureURL(encoded), encoded);
    if (!encoded.empty()) {
      EXPECT_TRUE(foundation::URL::URLWithString(encoded)) << encoded;
    }
  }
}

}  // namespace
