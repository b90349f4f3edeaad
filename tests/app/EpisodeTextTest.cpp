#include "EpisodeText.h"

#include <gtest/gtest.h>

namespace {

TEST(EpisodeTextTest, HTMLBecomesParagraphsOfTextWithItsLinksListed) {
  struct Case {
    std::string_view html;
    std::vector<std::string> paragraphs;
    std::vector<std::string> links;
  };
  const Case kCases[] = {
      {"Plain words, as they are.", {"Plain words, as they are."}, {}},
      {"<p>One &amp; two</p><p>Three&nbsp;&lt;four&gt;</p>", {"One & two", "Three <four>"}, {}},
      {"caf&eacute; &#233; &#xE9; &#X1F600; &bogus; & alone", {"café é é 😀 &bogus; & alone"}, {}},
      {"a<br>b<br/>c", {"a", "b", "c"}, {}},
      {"<b>bold</b>ly <i>it</i>", {"boldly it"}, {}},
      {"<ul><li>One</li><li>Two</li></ul>", {"• One", "• Two"}, {}},
      {"See <a href=\"https://h/x?a=1&amp;b=2\">notes</a> and <A HREF='https://h/y'>more</A>.",
       {"See notes [1] and more [2]."},
       {"https://h/x?a=1&b=2", "https://h/y"}},
      {"<a name=\"top\">no link</a>", {"no link"}, {}},
      {"<script>var x = '<p>';</script><style>p {}</style>Shown<!-- <p>hidden</p> -->", {"Shown"}, {}},
      {"1 < 2 and 3 > 2", {"1 < 2 and 3 > 2"}, {}},
      {"<p>  lots \n of   space </p>", {"lots of space"}, {}},
      {"broken <a href=\"https://h/z\">link", {"broken link"}, {"https://h/z"}},
      {"", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.html);
    PlainText text = plainTextFromHTML(c.html);
    EXPECT_EQ(text.paragraphs, c.paragraphs);
    EXPECT_EQ(text.links, c.links);
  }
}

TEST(EpisodeTextTest, SizesAndDurationsInWords) {
  const std::pair<std::int64_t, const char*> kSizes[] = {
      {0, "0 B"}, {999, "999 B"}, {2500, "2.5 kB"}, {31000000, "31 MB"}, {1200000000, "1.2 GB"}, {-5, "0 B"},
  };
  for (const auto& [bytes, text] : kSizes)
    EXPECT_EQ(byteCountText(bytes), text) << bytes;
  const std::pair<const char*, const char*> kDurations[] = {
      {"3723", "1:02:03"},    {"59", "0:59"},   {"62:03", "1:02:03"},
      {"1:02:03", "1:02:03"}, {"5:07", "5:07"}, {"about an hour", "about an hour"},
      {"1::2", "1::2"},       {"", ""},         {"1:2:3:4", "1:2:3:4"},
  };
  for (const auto& [duration, text] : kDurations)
    EXPECT_EQ(durationText(duration), text) << duration;
}

}  // namespace
