#include "ui/TextLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/Canvas.h"
#include "ui/Surface.h"

namespace {

using ui::TextLayout;

TEST(TextLayoutTest, OutsideTextIsDrawnInert) {
  struct Case {
    std::string input;
    std::string shown;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"\x1b]0;pwn\x07", "\xE2\x90\x9B]0;pwn\xE2\x90\x87"},  // OSC retitle: ␛]0;pwn␇
      {"\x1b[2J", "\xE2\x90\x9B[2J"},                        // clear screen
      {"a\nb\rc\td",
       "a\xE2\x90\x8A"
       "b\xE2\x90\x8D"
       "c\xE2\x90\x89"
       "d"},                         // line breaks stay on the line
      {"x\x7fy", "x\xE2\x90\xA1y"},  // DEL
      {"\xC2\x9B"
       "31m",
       "\xEF\xBF\xBD"
       "31m"},  // C1 CSI
      {"abc\xE2\x80\xAE"
       "def",
       "abcdef"},                                                // a right-to-left override is dropped
      {"\xFF\xFEok", "\xEF\xBF\xBD\xEF\xBF\xBDok"},              // invalid UTF-8
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string shown = TextLayout::fitLine(c.input, 100);
    EXPECT_EQ(shown, c.shown);
    for (char ch : shown) {
      auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "control byte reached the screen";
    }
  }
}

TEST(TextLayoutTest, DirectionalRunControlsAreDroppedAndMarksKept) {
  struct Case {
    const char* name;
    std::string input;
    std::string shown;
    int width;
  };
  const std::string rlm = "\u200F", lrm = "\u200E", alm = "\u061C";
  const std::string shalom = "\u05E9\u05DC\u05D5\u05DD";  // four Hebrew letters
  const Case kCases[] = {
      {"a Hebrew title with RLM", rlm + shalom + " 12" + rlm, shalom + " 12" + rlm, 7},
      {"LRM between letters", "C" + lrm + "#", "C" + lrm + "#", 2},
      {"Arabic with ALM", "\u0627" + alm + "\u0661", "\u0627" + alm + "\u0661", 2},
      {"embeddings and their end", "a\u202Ab\u202Bc\u202Cd", "abcd", 4},
      {"an unterminated override", "exe.\u202Emp3", "exe.mp3", 7},
      {"isolates", "a\u2066b\u2067c\u2068d\u2069e", "abcde", 5},
      {"only controls", "\u202E\u2067\u200F", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string shown = TextLayout::fitLine(c.input, 100);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(TextLayout::displayWidth(c.input), c.width);
    EXPECT_EQ(shown.find("\uFFFD"), std::string::npos);
    for (const char* run :
         {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
      EXPECT_EQ(shown.find(run), std::string::npos) << "a run control reached the screen";
  }
}

TEST(TextLayoutTest, MeasuresWideAndCombiningCharactersAndCutsWithEllipsis) {
  struct Case {
    std::string input;
    int columns;
    std::string shown;
    int width;  // of the whole input
  };
  // The ellipsis needs a column of its own. 日本語 is 6 columns wide: with 5, two characters (4) and
  // the ellipsis fit; with 4, only one character and the ellipsis do, using 3.
  const Case kCases[] = {
      {"hello", 5, "hello", 5},
      {"hello!", 5, "hell\xE2\x80\xA6", 6},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},  // 日本語
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5, "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6", 6},  // 日本…
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4, "\xE6\x97\xA5\xE2\x80\xA6", 6},  // a wide char never splits
      {"e\xCC\x81t\xC3\xA9", 3, "e\xCC\x81t\xC3\xA9", 3},      // é as e + combining acute
      {"\xF0\x9F\x8E\xA7 pod", 6, "\xF0\x9F\x8E\xA7 pod", 6},  // emoji take two
      {"abc", 1, "\xE2\x80\xA6", 3},
      {"abc", 0, "", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TextLayout::fitLine(c.input, c.columns), c.shown);
    EXPECT_EQ(TextLayout::displayWidth(c.input), c.width);
  }
}

TEST(TextLayoutTest, MeasuresAndCutsByGraphemeCluster) {
  const std::string family =
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👩‍👩‍👧
  const std::string woman = "\xF0\x9F\x91\xA9", girl = "\xF0\x9F\x91\xA7", zwj = "\xE2\x80\x8D";
  const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string wave = "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD";  // waving hand, medium skin tone
  const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1";        // ᄀ + ᅡ: one syllable from jamo
  struct Case {
    std::string input;
    std::vector<std::string> cells;  // the text of each cell, laid out on 40 columns
    int width;
  };
  const Case kCases[] = {
      {family + " x", {family, " ", "x"}, 4},
      {"e\xCC\x81\xCC\xA7t", {"e\xCC\x81\xCC\xA7", "t"}, 2},  // e with two marks
      {france + germany, {france, germany}, 4},               // flags pair their letters
      {wave, {wave}, 2},
      {hangul, {hangul}, 2},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B", "b"},
       2},                                   // a zero-width space stays with the a
      {"\xCC\x81x", {" \xCC\x81", "x"}, 2},  // a mark with nothing before it sits on a blank
      {woman + "\x1b" + zwj + girl,          // a control never joins into an emoji
       {woman, "\xE2\x90\x9B" + zwj, girl},
       5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> cells;
    for (const auto& cell : TextLayout::layoutLine(c.input, 40))
      cells.push_back(cell.text);
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(TextLayout::displayWidth(c.input), c.width);
  }
  // A cluster is never split: the family takes two columns or none.
  EXPECT_EQ(TextLayout::fitLine(family + family, 4), family + family);
  EXPECT_EQ(TextLayout::fitLine(family + family, 3), family + "\xE2\x80\xA6");
  EXPECT_EQ(TextLayout::fitLine(family + "x", 2), "\xE2\x80\xA6");
}

TEST(TextLayoutTest, ACellHoldsABoundedNumberOfBytes) {
  // One letter under five million combining acutes, then more text.
  std::string zalgo = "a";
  for (int i = 0; i < 5'000'000; ++i)
    zalgo += "\xCC\x81";
  zalgo += "bc";
  auto cells = TextLayout::layoutLine(zalgo, 40);
  ASSERT_EQ(cells.size(), 3u);
  // As many whole marks as fit in the cell: 1 + 31 * 2 bytes.
  std::string kept = "a";
  for (int i = 0; i < 31; ++i)
    kept += "\xCC\x81";
  EXPECT_EQ(cells[0].text, kept);
  EXPECT_LE(cells[0].text.size(), TextLayout::kMaxCellBytes);
  EXPECT_EQ(cells[0].width, 1);
  EXPECT_EQ(cells[1].text, "b");
  EXPECT_EQ(cells[2].text, "c");
  EXPECT_EQ(TextLayout::displayWidth(zalgo), 3);
}

TEST(TextLayoutTest, TailKeepsTheEnd) {
  EXPECT_EQ(TextLayout::layoutTail("abcdef", 10).size(), 6u);
  // Four columns hold the ellipsis and the last three letters.
  auto tail = TextLayout::layoutTail("abcdef", 4);
  std::string shown;
  for (auto& c : tail)
    shown += c.text;
  EXPECT_EQ(shown,
            "\xE2\x80\xA6"
            "def");
}

TEST(TextLayoutTest, AHugeTitleIsCutToTheColumnsShown) {
  std::string huge = "\x1b[2J" + std::string(1 << 20, 'x');
  auto cells = TextLayout::layoutLine(huge, 40);
  ASSERT_EQ(cells.size(), 40u);
  EXPECT_EQ(cells.front().text, "\xE2\x90\x9B");
  EXPECT_EQ(cells.back().text, "\xE2\x80\xA6");
}

TEST(CanvasTest, DrawingAWideCharacterOverHalfOfAnotherClearsItsOtherHalf) {
  ui::Surface surface(6, 1);
  ui::Canvas canvas(surface);
  canvas.drawText(0, 0, 6, "\xE6\x97\xA5\xE6\x9C\xAC", ui::Color::blackColor());  // 日本 in columns 0-3
  EXPECT_EQ(surface.rowText(0), "\xE6\x97\xA5\xE6\x9C\xAC  ");
  // 日 fills columns 0 and 1. Half a glyph cannot be shown, so overwriting column 1 must also blank
  // column 0.
  canvas.drawText(1, 0, 1, "x", ui::Color::blackColor());  // over the right half of 日
  EXPECT_EQ(surface.rowText(0), " x\xE6\x9C\xAC  ");
  // A wide character at the clip's last column does not fit and shows as a blank.
  ui::Canvas narrow = canvas.child(ui::Rect(0, 0, 5, 1));
  narrow.drawText(4, 0, 2, "\xE8\xAA\x9E", ui::Color::blackColor());
  EXPECT_EQ(surface.at(4, 0).text, " ");
}

}  // namespace
