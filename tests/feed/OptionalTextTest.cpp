/*
 * Checks that OptionalText can stand in for a std::optional<std::string>: it tests, compares,
 * converts and prints like one, except that dereferencing an absent value is allowed. The first
 * test reads absent, empty and non-empty values; the second follows the text through copy, move,
 * self-assignment and reset to show that each object owns its own bytes.
 */
#include "feed/OptionalText.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace {

using feed::OptionalText;

TEST(OptionalTextTest, ReadsLikeAnOptionalString) {
  OptionalText none;
  OptionalText empty{std::string_view()};
  OptionalText word{"caf\xC3\xA9"};
  EXPECT_FALSE(none);
  EXPECT_EQ(none, std::nullopt);
  // Dereferencing an empty std::optional is undefined, but an absent OptionalText reads as the
  // empty string.
  EXPECT_EQ(*none, "");
  EXPECT_EQ(none.value_or("fallback"), "fallback");
  EXPECT_EQ(std::optional<std::string>(none), std::nullopt);
  // Present but empty is not absent.
  EXPECT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty, "");
  EXPECT_NE(empty, none);
  EXPECT_EQ(word, "caf\xC3\xA9");
  EXPECT_EQ(word, std::string("caf\xC3\xA9"));
  EXPECT_EQ(word, std::optional<std::string>("caf\xC3\xA9"));
  EXPECT_NE(word, std::optional<std::string>());
  EXPECT_NE(word, "cafe");
  // The size counts bytes: three for "caf" and two for the UTF-8 é.
  EXPECT_EQ(word->size(), 5u);
  EXPECT_EQ(word.value_or("fallback"), "caf\xC3\xA9");
  std::ostringstream printed;
  printed << word << ' ' << none;
  EXPECT_EQ(printed.str(), "\"caf\xC3\xA9\" nullopt");
}

TEST(OptionalTextTest, CopiesOwnTheirTextAndAssignmentReplacesIt) {
  OptionalText original{"first"};
  OptionalText copy = original;
  original = "second, longer than the first";
  EXPECT_EQ(copy, "first");
  EXPECT_EQ(original, "second, longer than the first");
  OptionalText moved = std::move(original);
  EXPECT_EQ(moved, "second, longer than the first");
  EXPECT_FALSE(original);  // NOLINT(bugprone-use-after-move): a moved-from text is absent
  copy = moved;
  EXPECT_EQ(copy, moved);
  copy = copy;
  EXPECT_EQ(copy, "second, longer than the first");
  copy = std::nullopt;
  EXPECT_FALSE(copy);
  // The conversion copies the text, so resetting the source on the next line leaves it intact.
  std::optional<std::string> kept = moved;
  moved = std::nullopt;
  EXPECT_EQ(kept, "second, longer than the first");
}

}  // namespace
