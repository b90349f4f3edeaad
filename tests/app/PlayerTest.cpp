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

TEST(PlayerTest, AProgramIsFoundOnPathOnlyAsAnExecutableFile) {
  testsupport::TempDir first, second;
  testsupport::writeFile(first.file("tool"), "not executable");
  testsupport::writeFile(second.file("tool"), "#!/bin/sh\n");
  ::chmod(second.file("tool").c_str(), 0755);
  ::mkdir(first.file("dir").c_str(), 0755);
  testsupport::ScopedEnv path("PATH", first.path() + "::" + second.path());
  EXPECT_EQ(findExecutable("tool"), second.file("tool"));
  EXPECT_EQ(findExecutable("dir"), std::nullopt);
  EXPECT_EQ(findExecutable("absent"), std::nullopt);
  EXPECT_EQ(findExecutable(""), std::nullopt);
  EXPECT_EQ(findExecutable(second.file("tool")), second.file("tool"));
  EXPECT_EQ(findExecutable(first.file("tool")), std::nullopt);
}

}  // namespace
