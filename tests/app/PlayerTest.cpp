/*
 * Checks three helpers with no player started: splitting a command-line setting into words,
 * picking the line of a program's output worth showing, and looking a program up on PATH. The
 * first two run tables of literal input and expected result; the lookup builds real files in
 * temporary directories and points PATH at them.
 */
#include "Player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"

namespace {

TEST(PlayerTest, TheSettingSplitsIntoWordsAsAShellWouldWithoutExpandingAnything) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string_view line;
    std::optional<Words> words;
  };
  // An empty line gives an empty list, while an unclosed quote gives nullopt. In the last row the
  // backslash escapes the second quote, so the quoted part never closes. Inside double quotes a
  // backslash goes only before a quote or another backslash: \i keeps it.
  const Case kCases[] = {
      {"mpv", Words{"mpv"}},
      {"  mpv   --no-video\t-q  ", Words{"mpv", "--no-video", "-q"}},
      {"'/opt/my player/play' x", Words{"/opt/my player/play", "x"}},
      {R"(a "b c" 'd"e' "f\"g\\h\i")", Words{"a", "b c", "d\"e", "f\"g\\h\\i"}},
      {R"(a\ b c\'d)", Words{"a b", "c'd"}},
      {"x'y'\"z\"", Words{"xyz"}},
      {"'' \"\"", Words{"", ""}},
      {"$HOME `id` $(id) ;|&*", Words{"$HOME", "`id`", "$(id)", ";|&*"}},
      {"", Words{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"\"open\\\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitCommandLine(c.line), c.words);
  }
}

TEST(PlayerTest, TheLastLineOfOutputIsTheLastWithTextAsATerminalShowsItEscapedAndCut) {
  struct Case {
    std::string output;
    std::size_t maxBytes;
    std::string line;
  };
  // The limit counts bytes of text, and the ellipsis comes on top. With 5 bytes, two é take 4 and
  // a third would be split, so the cut falls after the second.
  const Case kCases[] = {
      {"first\nsecond line\n", 200, "second line"},
      {"first\nsecond line", 200, "second line"},
      {"the reason\n\n  \n\t\n", 200, "the reason"},
      {"\033[1;31mError:\033[0m no such file\033[K\n", 200, "Error: no such file"},
      {"\033]0;window title\007named\n\033]2;other\033\\\n", 200, "named"},
      {"AV: 00:00:01\rAV: 00:00:02\r\033[KExiting... (Errors when loading file)\n", 200,
       "Exiting... (Errors when loading file)"},
      {"the reason\r\n", 200, "the reason"},
      {"shown\r\033[K\r\n", 200, "shown"},
      {"bell\a and \x01 and \x7f\n", 200, "bell\\x07 and \\x01 and \\x7f"},
      {"r\xC3\xA9sum\xC3\xA9 \xFF\n", 200, "r\xC3\xA9sum\xC3\xA9 \\xff"},
      {std::string(300, 'a') + "\n", 200, std::string(200, 'a') + "…"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n", 5, "\xC3\xA9\xC3\xA9…"},
      {"", 200, ""},
      {"\n \n\033[0m\n", 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(lastLineOfOutput(c.output, c.maxBytes), c.line);
  }
}

TEST(PlayerTest, AProgramIsFoundOnPathOnlyAsAnExecutableFile) {
  testsupport::TempDir first, second;
  testsupport::writeFile(first.file("tool"), "not executable");
  testsupport::writeFile(second.file("tool"), "#!/bin/sh\n");
  ::chmod(second.file("tool").c_str(), 0755);
  ::mkdir(first.file("dir").c_str(), 0755);
  // The directory with the non-executable "tool" comes first, so the search must pass over it, and
  // over the empty entry between the colons, to reach the second.
  testsupport::ScopedEnv path("PATH", first.path() + "::" + second.path());
  EXPECT_EQ(findExecutable("tool"), second.file("tool"));
  // The directory has its execute bits set, so a check of permissions alone would accept it.
  EXPECT_EQ(findExecutable("dir"), std::nullopt);
  EXPECT_EQ(findExecutable("absent"), std::nullopt);
  EXPECT_EQ(findExecutable(""), std::nullopt);
  EXPECT_EQ(findExecutable(second.file("tool")), second.file("tool"));
  EXPECT_EQ(findExecutable(first.file("tool")), std::nullopt);
}

}  // namespace
