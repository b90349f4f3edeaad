#include "foundation/JSONSerialization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using foundation::JSONSerialization;

// Nested arrays `levels` deep, as one element.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JSONSerializationTest, BoundedReadingKeepsTheFirstElementsAndChecksTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t maxElements;
    std::optional<std::string> kept;  // the object read, written compactly; nullopt: unreadable
    std::size_t skipped;
  };
  const std::string deepUnread =
      R"({"results":[1,2,{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  const Case kCases[] = {
      {"the first N kept, around members kept", R"({"a":1,"results":[{"x":1},{},{"y":null}],"b":null})", 2,
       R"({"a":1,"results":[{"x":1},{}],"b":null})", 1},
      {"fewer than N", R"({"results":[{}]})", 2, R"({"results":[{}]})", 0},
      {"exactly N", R"({"results":[{},{}]})", 2, R"({"results":[{},{}]})", 0},
      {"empty array", R"({"results":[]})", 2, R"({"results":[]})", 0},
      {"every kind skipped", R"({"results":[1,2,"s",[1,[2]],{"k":{"l":[]}},null,true,3.5,-1]})", 2,
       R"({"results":[1,2]})", 7},
      {"N of zero", R"({"results":[{"a":[1]},{}]})", 0, R"({"results":[]})", 2},
      {"duplicates each bounded, order and nulls kept",
       R"({"results":[1,2,3],"z":null,"results":[4,5,6],"z":1,"results":null})", 2,
       R"({"results":[1,2],"z":null,"results":[4,5],"z":1,"results":null})", 2},
      {"a non-array member", R"({"results":{"a":[1,2,3]},"n":null})", 2,
       R"({"results":{"a":[1,2,3]},"n":null})", 0},
      {"a missing member", R"({"other":[1,2,3],"resultCount":3})", 2, R"({"other":[1,2,3],"resultCount":3})",
       0},
      {"deeper members of that name not bounded",
       R"({"x":{"results":[1,2,3]},"results":[[{"results":[1,2,3]}]]})", 2,
       R"({"x":{"results":[1,2,3]},"results":[[{"results":[1,2,3]}]]})", 0},
      {"kept elements whole", R"({"results":[{"b":1,"a":null,"b":[true,{}]},"\u00e9",{}]})", 2,
       R"({"results":[{"b":1,"a":null,"b":[true,{}]},"é"]})", 1},
      {"invalid JSON after the Nth element", R"({"results":[1,2,{"a":]})", 2, std::nullopt, 0},
      {"a missing comma after the Nth element", R"({"results":[1,2,3 4]})", 2, std::nullopt, 0},
      {"truncated after the Nth element", R"({"results":[1,2,3)", 2, std::nullopt, 0},
      {"trailing garbage", R"({"results":[1,2,3]} x)", 2, std::nullopt, 0},
      {"a comment in a skipped element", R"({"results":[1,2,[/*x*/]]})", 2, std::nullopt, 0},
      {"invalid UTF-8 in a skipped string", "{\"results\":[1,2,\"\xff\"]}", 2, std::nullopt, 0},
      {"invalid UTF-8 in a skipped key", "{\"results\":[1,2,{\"\xff\":1}]}", 2, std::nullopt, 0},
      // The object and the array are two levels, so 62 more reach the limit of 64.
      {"depth 64 in a skipped element", R"({"results":[1,2,)" + nested(62) + "]}", 2, R"({"results":[1,2]})",
       1},
      {"depth 65 in a skipped element", R"({"results":[1,2,)" + nested(63) + "]}", 2, std::nullopt, 0},
      {"depth 65 in a kept element", R"({"results":[)" + nested(63) + "]}", 2, std::nullopt, 0},
      {"a deep unread member in a skipped element", deepUnread, 2, std::nullopt, 0},
      {"a top-level array", "[1,2,3]", 2, std::nullopt, 0},
      {"a bare scalar", "42", 2, std::nullopt, 0},
      {"empty text", "", 2, std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reading = JSONSerialization::JSONObjectWithData(c.text, {"results", c.maxElements});
    ASSERT_EQ(reading.object != nullptr, c.kept.has_value());
    if (!reading.object) continue;
    EXPECT_EQ(JSONSerialization::dataWithJSONObject(*reading.object), *c.kept);
    EXPECT_EQ(reading.skippedElements, c.skipped);
  }
}

TEST(JSONSerializationTest, BoundedReadingKeepsTheSizeLimitAndSeparateElements) {
  const std::string text = R"({"results":[{},{},{}]})";
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(text, {"results", 1}, text.size() - 1).object);
  auto reading = JSONSerialization::JSONObjectWithData(text, {"results", 2}, text.size());
  ASSERT_TRUE(reading.object);
  const auto& kept = *reading.object->objectForKey("results")->arrayValue();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(foundation::isSameObject(kept[0], kept[1]));
}

}  // namespace
