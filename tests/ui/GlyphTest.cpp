/*
 * Checks the two decisions behind output on a terminal without UTF-8: which ASCII text replaces a
 * cell's text, and whether the environment's locale takes UTF-8 at all. Both tests run a table of
 * cases through a single function.
 */
#include "ui/Glyph.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TestSupport.h"

namespace {

TEST(GlyphTest, ACellsASCIIStandInKeepsItsWidth) {
  struct Case {
    std::string text;
    int columns;
    std::string shown;
  };
  const Case kCases[] = {
      {"a", 1, "a"},
      {"~", 1, "~"},
      {"", 1, " "},
      {"\xC3\xA9", 1, "e"},           // é
      {"e\xCC\x81\xCC\xA3", 1, "e"},  // e with two combining marks
      {"\xC3\x85", 1, "A"},           // Å
      {"\xE2\x80\x99", 1, "'"},       // ’
      {"\xE2\x80\x9C", 1, "\""},      // “
      {"\xE2\x80\x94", 1, "-"},       // —
      {"\xE2\x80\x93", 1, "-"},       // –
      {"\xE2\x80\xA6", 1, "~"},       // … (the cut)
      {"\xE2\x80\xA2", 1, "*"},       // •
      {"\xC2\xA0", 1, " "},           // no-break space
      {"\xC2\xBB", 1, ">"},           // »
      {"\xE2\x90\x9B", 1, "?"},       // ␛, the placeholder of Esc
      {"\xEF\xBF\xBD", 1, "?"},       // the replacement character
      {"\xEF\xAC\x81", 1, "?"},       // the ligature fi: two letters do not fit one column
      {"\xC3\x9F", 1, "?"},           // ß has no ASCII letter
      {"\xFF", 1, "?"},               // not UTF-8
      {"\x1b", 1, "?"},               // a control that got into a cell
      {"\xE6\x97\xA5", 2, "??"},      // 日
      {"\xEF\xBC\xA1", 2, "A "},      // full-width A
      {"\xF0\x9F\x91\x8D", 2, "??"},  // 👍
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2, "??"},  // a joined emoji
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ui::asciiStandIn(c.text, c.columns), c.shown);
  }
}

TEST(GlyphTest, TheLocaleOfTheEnvironmentSaysWhetherTheTerminalTakesUTF8) {
  struct Case {
    const char* name;
    // std::nullopt leaves the variable unset, whereas "" sets it to an empty value.
    std::optional<std::string> all;
    std::optional<std::string> ctype;
    std::optional<std::string> lang;
    bool utf8;
  };
  // The first non-empty value of LC_ALL, LC_CTYPE and LANG decides, even when it says no:
  // LC_CTYPE=C wins over LANG=C.UTF-8, so the answer is false.
  const Case kCases[] = {
      {"LC_ALL=C", "C", std::nullopt, "C.UTF-8", false},
      {"LC_ALL=POSIX", "POSIX", std::nullopt, std::nullopt, false},
      {"LC_ALL=C.UTF-8", "C.UTF-8", "C", "C", true},
      {"LC_CTYPE over LANG", std::nullopt, "C", "C.UTF-8", false},
      {"LANG alone", std::nullopt, std::nullopt, "C.UTF-8", true},
      {"empty ones do not count", "", "", "C.UTF-8", true},
      {"nothing: the C locale", std::nullopt, std::nullopt, std::nullopt, false},
      {"not installed: by its name", "xx_YY.UTF-8", std::nullopt, std::nullopt, true},
      {"not installed, another set", "xx_YY.ISO-8859-1", std::nullopt, "C.UTF-8", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three are given in each round, so the environment the tests run in has no say.
    testsupport::ScopedEnv all("LC_ALL", c.all);
    testsupport::ScopedEnv ctype("LC_CTYPE", c.ctype);
    testsupport::ScopedEnv lang("LANG", c.lang);
    // The answer changes between rounds, so it must come from the environment at each call and not
    // be kept from the first.
    EXPECT_EQ(ui::localeTakesUTF8(), c.utf8);
  }
}

}  // namespace
