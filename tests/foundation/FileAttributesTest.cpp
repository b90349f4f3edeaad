/*
 * Checks file queries that look at the path itself and do not follow a symbolic link, and the
 * round trip of an extended attribute. Each test builds its files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"
#include "foundation/FileAttributes.h"

TEST(FileAttributesTest, OnlyARegularFileItselfIsARegularFile) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("file"), "x");
  std::filesystem::create_directory(dir.file("directory"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The link points at a regular file, so a check that followed links would wrongly answer true
  // for it.
  std::filesystem::create_symlink(dir.file("file"), dir.file("link"));
  struct Case {
    const char* name;
    bool regular;
  };
  const Case kCases[] = {
      {"file", true}, {"directory", false}, {"fifo", false}, {"link", false}, {"missing", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foundation::isRegularFileAtPath(dir.file(c.name)), c.regular);
  }
}

TEST(FileAttributesTest, AnAttributeReadsBackAsWrittenAndAMissingOneAsNone) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("file"), "x");
  std::filesystem::create_symlink(dir.file("file"), dir.file("link"));
  EXPECT_EQ(foundation::extendedAttributeAtPath(dir.file("file"), "user.test"), std::nullopt);
  EXPECT_EQ(foundation::extendedAttributeAtPath(dir.file("missing"), "user.test"), std::nullopt);
  foundation::ErrorRef error;
  // At 1018 bytes the value is long enough to show that a read does not cut it short.
  std::string value = "https://h/a.mp3?x=" + std::string(1000, 'v');
  // Not every file system takes user attributes, so a refusal skips the rest of the test, but it
  // must still fill in the error.
  if (!foundation::setExtendedAttributeAtPath(dir.file("file"), "user.test", value, &error)) {
    ASSERT_TRUE(error);
    GTEST_SKIP() << "no user attributes here: " << error->description();
  }
  EXPECT_EQ(foundation::extendedAttributeAtPath(dir.file("file"), "user.test"), value);
  // The link's own attributes are read, not its target's (a link keeps no user attributes).
  EXPECT_EQ(foundation::extendedAttributeAtPath(dir.file("link"), "user.test"), std::nullopt);
  // The earlier write succeeded, so the error checked below comes from this call and carries the
  // system's errno.
  EXPECT_FALSE(foundation::setExtendedAttributeAtPath(dir.file("missing"), "user.test", "v", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
}
