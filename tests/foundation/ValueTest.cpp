/*
 * Checks the JSON reader and writer by way of the Value trees that pass between them. Text is
 * parsed, examined through the accessors, written out and parsed again, and the two trees must be
 * equal. Other cases fix what equality means and which inputs the reader refuses.
 */
#include "foundation/Value.h"

#include <gtest/gtest.h>

#include "foundation/JSONSerialization.h"

namespace {

using foundation::JSONSerialization;
using foundation::Record;
using foundation::Value;

TEST(ValueTest, ReadKeepsMemberOrderNullsAndDuplicatesAndWritesThemBack) {
  const std::string text = R"({"b":1,"a":null,"b":"two","n":[1.5,-2,true,{}],"s":"\u00e9\n"})";
  auto record = JSONSerialization::JSONObjectWithData(text);
  ASSERT_TRUE(record);
  // Five, because both members named "b" are kept.
  ASSERT_EQ(record->members()->size(), 5u);
  EXPECT_EQ((*record->members())[0].first, "b");
  EXPECT_TRUE(record->objectForKey("a")->isNull());
  EXPECT_EQ(*record->objectForKey("b")->integerValue(), 1);  // the first of duplicates
  EXPECT_EQ(record->stringForKey("s"), "\xc3\xa9\n");
  // Lookup stops at the first "b", an integer, so there is no string even though the second "b" is
  // one.
  EXPECT_FALSE(record->stringForKey("b"));
  EXPECT_FALSE(record->stringForKey("missing"));
  auto written = JSONSerialization::dataWithJSONObject(*record);
  EXPECT_EQ(written, R"({"b":1,"a":null,"b":"two","n":[1.5,-2,true,{}],"s":"é\n"})");
  auto again = JSONSerialization::JSONObjectWithData(written);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isEqual(*record));
}

TEST(ValueTest, IdentityAndEqualityAreSeparate) {
  auto a = JSONSerialization::JSONObjectWithData(R"({"collectionName":"X"})");
  auto b = JSONSerialization::JSONObjectWithData(R"({"collectionName":"X"})");
  EXPECT_TRUE(foundation::isEqual(a, b));
  EXPECT_FALSE(foundation::isSameObject(a, b));
  EXPECT_TRUE(foundation::isSameObject(a, a));
  EXPECT_TRUE(foundation::isSameObject(nullptr, nullptr));
  // Numbers compare by value across integer and real, but a string never equals a number.
  EXPECT_TRUE(Value::integer(3)->isEqual(*Value::real(3.0)));
  EXPECT_FALSE(Value::string("3")->isEqual(*Value::integer(3)));
  // Equal records of one answer stay separate objects, also the smallest ones.
  auto results = JSONSerialization::JSONObjectWithData("[{},{}]");
  ASSERT_TRUE(results);
  const auto& elements = *results->arrayValue();
  EXPECT_TRUE(foundation::isEqual(elements[0], elements[1]));
  EXPECT_FALSE(foundation::isSameObject(elements[0], elements[1]));
}

TEST(ValueTest, ReaderRefusesWhatIsNotOneBoundedDocument) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // Each open bracket is one level, so these two stand on either side of the limit.
  std::string deep64 = std::string(64, '[') + std::string(64, ']');
  std::string deep65 = std::string(65, '[') + std::string(65, ']');
  std::string deepInMember =
      R"({"results":[{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  const Case kCases[] = {
      {"object", "{}", true},
      {"array", "[1,2]", true},
      {"bare scalar", "42", false},
      {"bare string", "\"x\"", false},
      {"empty", "", false},
      {"truncated", R"({"a":[1,2)", false},
      {"trailing garbage", "{} x", false},
      {"invalid utf-8 in a string", "[\"\xff\"]", false},
      {"depth 64", deep64, true},
      {"depth 65", deep65, false},
      {"deep unread member", deepInMember, false},
      {"comment", "{/*x*/}", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(c.text) != nullptr, c.readable);
  }
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData("42", JSONSerialization::ReadingOptions::allowFragments));
  // The last argument caps the size of the input: this document has 18 bytes, more than the 10
  // allowed.
  EXPECT_FALSE(JSONSerialization::JSONObjectWithData(R"({"a":"0123456789"})",
                                                     JSONSerialization::ReadingOptions::none, 10));
}

TEST(ValueTest, NumbersKeepTheirKind) {
  // The first number is the largest a signed 64-bit integer holds. The second, 2^64 - 1, does not
  // fit and becomes a real. For 0.1 and 1e300 to come back equal, the writer must print enough
  // digits.
  auto record =
      JSONSerialization::JSONObjectWithData(R"([9223372036854775807, 18446744073709551615, 0.1, 1e300])");
  ASSERT_TRUE(record);
  const auto& a = *record->arrayValue();
  EXPECT_EQ(a[0]->kind(), Value::Kind::integer);
  EXPECT_EQ(*a[0]->integerValue(), INT64_MAX);
  EXPECT_EQ(a[1]->kind(), Value::Kind::real);
  EXPECT_EQ(*a[2]->doubleValue(), 0.1);
  auto back = JSONSerialization::JSONObjectWithData(JSONSerialization::dataWithJSONObject(*record));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*record));
}

}  // namespace
