/*
 * Checks how a link found in a feed is resolved against the feed's own URL, and the scheme test
 * that tells an absolute reference from a relative one. Each test walks a table and traces the
 * failing input. The first table holds the results to RFC 3986, the second covers inputs outside
 * its examples, where the text is kept as written, and the third calls hasURLScheme directly.
 */
#include "feed/detail/URLReference.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using feed::detail::hasURLScheme;
using feed::detail::resolveURLReference;

TEST(URLReferenceTest, ResolvesAsTheURIStandardsExamplesSay) {
  // The normal and abnormal examples of RFC 3986 section 5.4, against its base.
  const std::string_view kBase = "http://a/b/c/d;p?q";
  struct Case {
    std::string_view reference;
    std::string_view resolved;
  };
  // The base path /b/c/d;p loses its last segment before the reference is joined, so "../g" goes
  // from /b/c/../g to /b/g. Extra ".." segments stop at the root. Dot segments count only in the
  // path: "g;x=1/../y" drops the whole segment "g;x=1" and gives /b/c/y, while those after "?" or
  // "#" stay. "http:g" keeps its scheme and is not merged with the base, though the schemes match.
  const Case kCases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.reference));
    EXPECT_EQ(resolveURLReference(kBase, c.reference), c.resolved);
  }
}

TEST(URLReferenceTest, KeepsWhatTheFeedWroteAndDropsOnlySurroundingWhiteSpace) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::string_view resolved;
  };
  const Case kCases[] = {
      // Absolute references as written, dot segments, case, white space and all.
      {"https://h/f/feed.xml", "HTTPS://Cdn.Example/a/../x.mp3", "HTTPS://Cdn.Example/a/../x.mp3"},
      {"https://h/f/feed.xml", " http://h/x.mp3 ", " http://h/x.mp3 "},
      {"https://h/f/feed.xml", "\t ep.mp3\n", "https://h/f/ep.mp3"},
      // Nothing is encoded or decoded; a colon after a character no scheme has is a path.
      {"https://h/f/feed.xml", "ep 1:2%20b.mp3", "https://h/f/ep 1:2%20b.mp3"},
      {"https://h/f/feed.xml", "1ep:2.mp3", "https://h/f/1ep:2.mp3"},
      // A base without a path, with a port and user, and with a fragment of its own.
      {"http://h", "a.mp3", "http://h/a.mp3"},
      {"http://u@h:8080/f/?q#frag", "a.mp3", "http://u@h:8080/f/a.mp3"},
      {"http://h/f/x#frag", "", "http://h/f/x"},
      // No absolute base: as written.
      {"/feeds/feed.xml", "a.mp3", "a.mp3"},
      {"", "a.mp3", "a.mp3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    EXPECT_EQ(resolveURLReference(c.base, c.reference), c.resolved);
  }
}

TEST(URLReferenceTest, ASchemeIsALetterThenSchemeCharactersThenAColon) {
  struct Case {
    std::string_view text;
    bool scheme;
  };
  const Case kCases[] = {
      {"http://h/a", true}, {"mailto:a@b", true}, {"a+b.c-d:x", true}, {"C:\\x", true},
      {"//h/a", false},     {"/a:b", false},      {"ep 1:2", false},   {"1a:b", false},
      {":a", false},        {"", false},          {"abc", false},      {" http://h", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(hasURLScheme(c.text), c.scheme);
  }
}

}  // namespace
