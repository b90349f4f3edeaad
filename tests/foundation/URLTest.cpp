/*
 * Pins which strings parse as URLs and how their parts, equality, file paths and appended
 * components behave. A string that is not a URL gives a null reference, so tests check the result
 * before they use it. Parts come in normalized or decoded form, while absoluteString returns the
 * input unchanged.
 */
#include "foundation/URL.h"

#include <gtest/gtest.h>

namespace {

using foundation::URL;

TEST(URLTest, WellFormedStringsMakeURLsAndOthersDoNot) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> last;
  };
  // Escapes are decoded only when the result is valid UTF-8: "a%20b.mp3" gives a space, but
  // "%FF.mp3" stays as written. Port 99999 is refused because ports end at 65535.
  const Case kCases[] = {
      {"https://h/a/b.mp3?x=1", "b.mp3"},
      {"https://h/a/b.mp3#t=10", "b.mp3"},
      {"http://h/a/", "a"},
      {"http://h/", "/"},
      {"http://h", ""},
      {"http://h/a%20b.mp3", "a b.mp3"},
      {"http://h/%FF.mp3", "%FF.mp3"},
      {"feed://example.com/rss", "rss"},
      {"feed:https://example.com/a/feed.xml", "feed.xml"},
      {"http://[::1]:8080/x.mp3", "x.mp3"},
      {"http://user:pw@h:81/p/q.ogg?a=b&c=d", "q.ogg"},
      {"not a url", {}},
      {"http://h/a b", {}},
      {"http://h/\x01", {}},
      {"http://h/%zz", {}},
      {"http://h/%4", {}},
      {"http://h/a#b#c", {}},
      {"http://h/\xc3\xa9", {}},
      {"http://h/a<b>", {}},
      {"http://[::1/x", {}},
      {"http://h:99999/", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = URL::URLWithString(c.input);
    // After this check both sides agree, so a null URL was expected and a non-null one has a value
    // to compare.
    ASSERT_EQ(url != nullptr, c.last.has_value());
    if (!url) continue;
    EXPECT_EQ(url->lastPathComponent(), *c.last);
    EXPECT_EQ(url->absoluteString(), c.input);
  }
}

TEST(URLTest, PartsOfAnAbsoluteURL) {
  auto url = URL::URLWithString("HTTPS://Example.COM:8443/a/b%2Fc.mp3?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  // The escaped slash stays escaped; decoded, it would split the one component "b/c.mp3" in two.
  EXPECT_EQ(url->percentEncodedPath(), "/a/b%2Fc.mp3");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  // Unlike scheme() and host(), this part keeps the letter case of the input.
  EXPECT_EQ(url->resourceSpecifier(), "//Example.COM:8443/a/b%2Fc.mp3?q=1#frag");

  auto v6 = URL::URLWithString("http://[2001:db8::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "2001:db8::1");
  // A port that is not written is reported as absent, not as the scheme's default.
  EXPECT_FALSE(v6->port());
}

TEST(URLTest, EqualityIgnoresCaseOfSchemeAndHostOnly) {
  auto a = URL::URLWithString("HTTP://EXAMPLE.com/A.mp3");
  auto b = URL::URLWithString("http://example.com/A.mp3");
  auto c = URL::URLWithString("http://example.com/a.mp3");
  EXPECT_TRUE(foundation::isEqual(a, b));
  EXPECT_FALSE(foundation::isEqual(b, c));
  EXPECT_TRUE(foundation::isEqual(nullptr, nullptr));
  EXPECT_FALSE(foundation::isEqual(a, nullptr));
}

TEST(URLTest, FileURLsAndAppendedComponents) {
  auto dir = URL::fileURLWithPath("/tmp/My Documents");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->absoluteString(), "file:///tmp/My%20Documents");
  EXPECT_EQ(dir->fileSystemPath(), "/tmp/My Documents");
  auto file = dir->URLByAppendingPathComponent("Episodes");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->fileSystemPath(), "/tmp/My Documents/Episodes");
  // The space, "#" and "?" have to be escaped on appending, or the last two would begin a fragment
  // and a query and cut the file name short.
  auto odd = file->URLByAppendingPathComponent("a b#c?.mp3");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->fileSystemPath(), "/tmp/My Documents/Episodes/a b#c?.mp3");
  EXPECT_EQ(odd->lastPathComponent(), "a b#c?.mp3");
  EXPECT_FALSE(URL::fileURLWithPath("relative/path"));
  auto web = URL::URLWithString("http://h/dir/?q=1");
  // The component goes into the path ahead of the query, and the slash already there is not
  // doubled.
  EXPECT_EQ(web->URLByAppendingPathComponent("x")->absoluteString(), "http://h/dir/x?q=1");
}

}  // namespace
