/*
 * Reads JSON with a bound on one top-level array and compares the result with the text expected
 * back. Each test passes JSON text to JSONObjectWithData with a member name and the number of
 * elements to keep; the first two write the object out again, so that kept members, their order
 * and repeated keys show up in one string. Elements past the bound are dropped and counted in
 * skippedElements, yet an error inside them still refuses the whole text with a null object. The
 * second test also runs the unbounded reading and demands the same verdict.
 */
#include "foundation/JSONSerialization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using foundation::JSONSerialization;

// Nested arrays `levels` deep, as one element.
std::string nested(int levels) {
  // nested(2) gives [[]], so the depth equals the count and the innermost array is empty. A
  // negative count would turn into a huge size.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JSONSerializationTest, BoundedReadingKeepsTheFirstElementsAndChecksTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t maxElements;
    std::optional<std::string> kept;  // the object read, written compactly; nullopt: unreadable
    // Summed over repeated members: with a bound of 2, [1,2,3] and [4,5,6] under the same key drop
    // one each, which gives 2. It is not compared for rows whose text is refused.
    std::size_t skipped;
  };
  // The 100000 brackets stand in the third element, past a bound of 2. A checker that recursed
  // once per bracket before looking at the depth could run out of stack here instead of refusing
  // the text.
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
    // A refused text has a null object, so a mismatch has to stop the test before the lines below
    // dereference either side.
    ASSERT_EQ(reading.object != nullptr, c.kept.has_value());
    if (!reading.object) continue;
    EXPECT_EQ(JSONSerialization::dataWithJSONObject(*reading.object), *c.kept);
    EXPECT_EQ(reading.skippedElements, c.skipped);
  }
}

// The elements past the bound are checked by the parser after a kept number (it reads one byte
// past a number) and by the bounded reading's own checker after anything else: both must refuse
// exactly what the full reading refuses.
TEST(JSONSerializationTest, SkippedElementsAreCheckedAsTheFullReadingChecksThem) {
  struct Case {
    std::string name;
    std::string skipped;               // the elements after the kept ones
    // One field serves both readings: a value means that both accept the text, and it is the count
    // the bounded one reports. The first row gives 10, since what is nested inside its object is
    // not counted.
    std::optional<std::size_t> count;  // nullopt: unreadable
  };
  const Case kCases[] = {
      {"every kind", R"({"a":[1,{"b":null}]},[],"s",true,false,null,-0,1E+2,0.5e-3,123456789012345678901234)",
       10},
      {"whitespace of every kind", " \t\n\r{ \"a\" :\t[ ] , \"b\":{}\n} \r, [ 1 ]\t", 2},
      {"escapes", R"("\ud83c\udf99\n\"\\\/\b\f\r\t\u00e9\u0000",{"\u00e9":1})", 2},
      {"a number too large for a double", "1e999", std::nullopt},
      {"an integer too large for a double", "1" + std::string(400, '0'), std::nullopt},
      {"a leading zero", "01", std::nullopt},
      {"a bare fraction", ".5", std::nullopt},
      {"no digit after the point", "1.", std::nullopt},
      {"no digit in the exponent", "1e+", std::nullopt},
      {"a lone minus", "-", std::nullopt},
      {"a cut literal", "tru", std::nullopt},
      {"a literal run on", "nullx", std::nullopt},
      {"a lone high surrogate", R"("\ud800")", std::nullopt},
      {"a lone low surrogate", R"("\udc00")", std::nullopt},
      {"a high surrogate before another escape", R"("\ud800\u0041")", std::nullopt},
      {"a short unicode escape", R"("\u12")", std::nullopt},
      {"an unknown escape", R"("\x")", std::nullopt},
      {"a raw control character", "\"a\tb\"", std::nullopt},
      {"invalid UTF-8", "\"\xc3\x28\"", std::nullopt},
      {"invalid UTF-8 in a key", "{\"\xed\xa0\x80\":1}", std::nullopt},
      {"an unterminated string", R"("abc)", std::nullopt},
      {"a trailing comma in an array", "1,", std::nullopt},
      {"a trailing comma in an object", R"({"a":1,})", std::nullopt},
      {"a missing colon", R"({"a" 1})", std::nullopt},
      {"a key that is no string", R"({1:2})", std::nullopt},
      {"an unclosed container", "[1,[2]", std::nullopt},
      {"a mismatched bracket", "[1}", std::nullopt},
      {"a comment", "/**/1", std::nullopt},
      {"depth 64", nested(62), 1},
      {"depth 65", nested(63), std::nullopt},
      {"depth 65 inside an object", R"({"a":)" + nested(62) + "}", std::nullopt},
  };
  // Both prefixes hold two elements and so fill the bound of 2, which makes the case's fragment
  // start exactly where skipping begins. One ends in a number and the other in an array, to reach
  // both checkers.
  for (const std::string kept : {"1,2", "{},[]"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(kept + " then " + c.name);
      // The text behind a broken fragment takes part in the error. An unterminated "abc runs on to
      // the quote that opens "after", and the bare word behind that quote is then invalid. An
      // unclosed [1,[2] uses up the bracket meant for results, so the colon behind "after" is out
      // of place.
      const std::string text = R"({"results":[)" + kept + "," + c.skipped + R"(],"after":null})";
      auto reading = JSONSerialization::JSONObjectWithData(text, {"results", 2});
      EXPECT_EQ(JSONSerialization::JSONObjectWithData(text) != nullptr, c.count.has_value());
      ASSERT_EQ(reading.object != nullptr, c.count.has_value());
      if (!reading.object) continue;
      EXPECT_EQ(JSONSerialization::dataWithJSONObject(*reading.object),
                R"({"results":[)" + kept + R"(],"after":null})");
      EXPECT_EQ(reading.skippedElements, *c.count);
    }
  }
  // Past the array, the parser reads on as before.
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(R"({"results":[{},{},{}])", {"results", 2}).object);
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(R"({"results":[{},{},{}]}])", {"results", 2}).object);
}

TEST(JSONSerializationTest, BoundedReadingKeepsTheSizeLimitAndSeparateElements) {
  // The text is 22 bytes long. A limit of 21 refuses it although only one element would be kept,
  // and 22 accepts it, so the limit is inclusive and measures the text given.
  const std::string text = R"({"results":[{},{},{}]})";
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(text, {"results", 1}, text.size() - 1).object);
  auto reading = JSONSerialization::JSONObjectWithData(text, {"results", 2}, text.size());
  ASSERT_TRUE(reading.object);
  const auto& kept = *reading.object->objectForKey("results")->arrayValue();
  ASSERT_EQ(kept.size(), 2u);
  // Both elements are empty objects with equal content, so only their identity shows whether the
  // reading made a separate object for each.
  EXPECT_FALSE(foundation::isSameObject(kept[0], kept[1]));
}

}  // namespace
