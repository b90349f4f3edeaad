/*
 * Checks the text shown for an episode, from HTML to plain paragraphs with a list of links, from
 * byte counts and durations to words, and from paragraphs to wrapped lines. The first two tests
 * call plain functions on tables of input and expected output. The wrapping tests go through a
 * real KQDetailTextView, setting one paragraph and reading back its lines, so they cover the
 * layout that the view itself computes.
 */
#include "EpisodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "KQEpisodeDetailViewController.h"

namespace {

// Links are numbered in order of appearance, and the number follows the link's text. An anchor
// without an address gets neither number nor list entry, and one that is never closed is listed
// but leaves no number. Unknown entities and lone signs stay as written.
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
  // Units step by 1000, so 2500 gives 2.5 kB; a negative count reads as zero.
  const std::pair<std::int64_t, const char*> kSizes[] = {
      {0, "0 B"}, {999, "999 B"}, {2500, "2.5 kB"}, {31000000, "31 MB"}, {1200000000, "1.2 GB"}, {-5, "0 B"},
  };
  for (const auto& [bytes, text] : kSizes)
    EXPECT_EQ(byteCountText(bytes), text) << bytes;
  // Bare seconds are split up: 3723 is 1 * 3600 + 2 * 60 + 3, hence 1:02:03. Minutes above 59
  // carry into hours, and text that isn't a duration comes back unchanged.
  const std::pair<const char*, const char*> kDurations[] = {
      {"3723", "1:02:03"},    {"59", "0:59"},   {"62:03", "1:02:03"},
      {"1:02:03", "1:02:03"}, {"5:07", "5:07"}, {"about an hour", "about an hour"},
      {"1::2", "1::2"},       {"", ""},         {"1:2:3:4", "1:2:3:4"},
  };
  for (const auto& [duration, text] : kDurations)
    EXPECT_EQ(durationText(duration), text) << duration;
}

}  // namespace

namespace {

// The wrapped lines of one paragraph in a details view `columns` wide (two go to the margins).
std::vector<std::string> wrappedLines(const std::string& paragraph, double columns) {
  // The height of 10 doesn't limit the result, as lines() returns those below the visible part
  // too.
  auto view = KQDetailTextView::create(ui::Rect{{0, 0}, {columns, 10}});
  view->setParagraphs({paragraph});
  std::vector<std::string> texts;
  for (const auto& line : view->lines())
    texts.push_back(line.text);
  return texts;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

}  // namespace

TEST(EpisodeDetailWrapTest, AWordWiderThanALineIsCutAtTheWidthWithNothingLost) {
  struct Case {
    const char* name;
    std::string paragraph;
    int width;
    std::vector<std::string> lines;
  };
  const std::string x10 = repeated("x", 10);
  // Widths count columns, not bytes. A wide character takes two, so a width of 5 holds two of them
  // and leaves a column empty; a combining mark takes none.
  const Case kCases[] = {
      {"words around a long token", "one two " + repeated("x", 200) + " end", 10,
       [&] {
         std::vector<std::string> lines{"one two"};
         // 200 letters at 10 a line make 20 full lines. The token starts on a fresh line and
         // doesn't fill up the one with "one two".
         lines.insert(lines.end(), 20, x10);
         lines.push_back("end");
         return lines;
       }()},
      {"the token's last piece starts the next line",
       "abcdefghijklm no pq",
       5,
       {"abcde", "fghij", "klm", "no pq"}},
      {"two-byte letters",
       repeated("\xC3\xA9", 25),
       10,
       {repeated("\xC3\xA9", 10), repeated("\xC3\xA9", 10), repeated("\xC3\xA9", 5)}},
      {"wide characters",
       repeated("\xE6\x97\xA5", 7),
       5,
       {repeated("\xE6\x97\xA5", 2), repeated("\xE6\x97\xA5", 2), repeated("\xE6\x97\xA5", 2),
        "\xE6\x97\xA5"}},
      {"combining marks stay with their letter",
       repeated("e\xCC\x81", 12),
       5,
       {repeated("e\xCC\x81", 5), repeated("e\xCC\x81", 5), repeated("e\xCC\x81", 2)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The two added columns make up for the margins, so the text gets exactly c.width.
    EXPECT_EQ(wrappedLines(c.paragraph, c.width + 2), c.lines);
  }
}

TEST(EpisodeDetailWrapTest, A64KiBTokenFillsEveryLineButTheLastToTheWidth) {
  std::string token;
  for (std::size_t i = 0; i < (64u << 10); ++i)
    token += static_cast<char>('a' + i % 26);
  auto lines = wrappedLines(token, 80);
  // Division rounded up: 65536 letters at 78 a line give 841 lines, the last with 16.
  ASSERT_EQ(lines.size(), (token.size() + 77) / 78);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 78u) << "line " << i;
    }
    joined += lines[i];
  }
  // Full lines read alike, as 78 is three alphabets, so a lost line shows in the count and a lost
  // letter here.
  EXPECT_EQ(joined, token);
}
