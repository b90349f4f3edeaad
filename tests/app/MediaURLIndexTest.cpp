#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "MediaURLIndex.h"
#include "foundation/URL.h"

namespace {

foundation::URLRef url(std::string_view text) {
  auto parsed = foundation::URL::URLWithString(text);
  EXPECT_TRUE(parsed) << text;
  return parsed;
}

}  // namespace

// The index is only as good as its key: URLs share a key exactly when URL::isEqual calls them
// equal, whatever their lengths.
TEST(MediaURLIndexTest, URLsShareAKeyExactlyWhenTheyAreEqual) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  const Case kCases[] = {
      {"http://h:80/x", "http://h:080/x"},  {"http://h/x", "HTTP://H/x"},
      {"http://h/x", "http://h/X"},         {"http://h/x", "http://h/x?"},
      {"http://h/x?", "http://h/x#"},       {"http://h/x?a", "http://h/x#a"},
      {"http://h/x", "http://h:80/x"},      {"http://u@h/x", "http://h/x"},
      {"http://u:p@h/x", "http://u:p@h/x"}, {"http://u:@h/x", "http://u@h/x"},
      {"http://a:b@h/x", "http://a:@bh/x"}, {"http://[::1]:8080/x", "http://[::1]:08080/x"},
      {"http://h/a%20b", "http://h/a%20B"}, {"file:///x", "file:/x"},
      {"mailto:a@h", "MAILTO:a@h"},         {"http://h/x", "https://h/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    auto a = url(c.a), b = url(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(MediaURLIndex::keyForURL(*a) == MediaURLIndex::keyForURL(*b), a->isEqual(*b));
  }
  // The first two pairs above are equal: the table checks both outcomes.
  EXPECT_TRUE(url("http://h:80/x")->isEqual(*url("http://h:080/x")));
  EXPECT_FALSE(url("http://h/x")->isEqual(*url("http://h/X")));
}

TEST(MediaURLIndexTest, EveryRowOfAnEqualURLIsFoundInListOrder) {
  MediaURLIndex index;
  index.addRow(*url("http://h:80/a.mp3"), 0);
  index.addRow(*url("http://h/b.mp3"), 1);
  index.addRow(*url("HTTP://h:80/a.mp3"), 2);
  index.addRow(*url("http://h:0080/a.mp3"), 3);
  EXPECT_EQ(index.rowsForURL(*url("http://H:80/a.mp3")), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(index.rowsForURL(*url("http://h/b.mp3")), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(index.rowsForURL(*url("http://h/c.mp3")).empty());
  // No port is not port 80: URL equality compares the ports as written.
  EXPECT_TRUE(index.rowsForURL(*url("http://h/a.mp3")).empty());
  index.clear();
  EXPECT_TRUE(index.rowsForURL(*url("http://h:80/a.mp3")).empty());
}
