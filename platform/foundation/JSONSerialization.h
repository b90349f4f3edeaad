#pragma once
// The one JSON reader and writer of the system: search answers, the user defaults file and the
// transfer service's messages all go through it. The reader refuses input larger than its size
// limit or nested deeper than kMaxDepth and treats it as unreadable, so a hostile answer can never
// put a value into the system that copying or printing it would overflow the stack on. A bounded
// reading keeps only the first elements of one array member, so that the memory an answer costs
// depends on what is kept, not on what the server sent.
// Thread-safe: no shared state.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace foundation {

class JSONSerialization {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  enum class ReadingOptions { none, allowFragments };

  // The top-level value of `data`, or nullptr when the text is not one JSON document, is larger
  // than maxBytes, is nested deeper than kMaxDepth, or (without allowFragments) is a bare scalar.
  // Invalid UTF-8 inside strings makes the text unreadable too.
  static Record JSONObjectWithData(std::string_view data, ReadingOptions options = ReadingOptions::none,
                                   std::size_t maxBytes = kDefaultMaxBytes);

  // Which array to cut short: the members named `member` of the top-level object.
  struct ArrayBound {
    std::string_view member;
    std::size_t maxElements;
  };
  struct BoundedReading {
    Record object;                    // nullptr when the text is unreadable
    std::size_t skippedElements = 0;  // elements past the bound, over all bounded members
  };
  // The top-level object of `data`, read as above, except that each of its array members named
  // bound.member keeps only its first bound.maxElements elements. The elements past them are
  // checked but never built, so they cost no memory; they are still checked, so that text that is
  // invalid (or nested deeper than kMaxDepth, or not UTF-8) after the last kept element stays
  // unreadable. A top-level value that is not an object is unreadable here; members of another
  // name or kind, nested arrays of that name, member order, duplicates and nulls are kept as the
  // full reading keeps them.
  static BoundedReading JSONObjectWithData(std::string_view data, const ArrayBound& bound,
                                           std::size_t maxBytes = kDefaultMaxBytes);

  // Compact JSON text of `value` (members in their order). `pretty` indents with two spaces.
  static std::string dataWithJSONObject(const Value& value, bool pretty = false);
  // Appends `text` as a JSON string: quoted, with quotes, backslashes and control characters
  // (DEL included, so that the text stays inert on a terminal) escaped. Bytes are not checked.
  static void appendQuotedString(std::string& out, std::string_view text);
};

}  // namespace foundation
