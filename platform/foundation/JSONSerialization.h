#pragma once
// The one JSON reader and writer of the system: search answers, the user defaults file and the
// transfer service's messages all go through it. The reader refuses input larger than its size
// limit or nested deeper than kMaxDepth and treats it as unreadable, so a hostile answer can never
// put a value into the system that copying or printing it would overflow the stack on.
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

  // Compact JSON text of `value` (members in their order). `pretty` indents with two spaces.
  static std::string dataWithJSONObject(const Value& value, bool pretty = false);
  // Appends `text` as a JSON string: quoted, with quotes, backslashes and control characters
  // (DEL included, so that the text stays inert on a terminal) escaped. Bytes are not checked.
  static void appendQuotedString(std::string& out, std::string_view text);
};

}  // namespace foundation
