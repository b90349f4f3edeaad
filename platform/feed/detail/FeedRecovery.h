#pragma once
// The reading of a feed that is not well-formed only in its ampersands: HTML named entities used
// without a declaration (&nbsp;, &eacute;, &mdash;) and a bare "&" that starts no reference
// ("Q&A"). recoverAmpersands() rewrites such text into XML that says the same: each undeclared
// HTML entity becomes its character and each bare "&" becomes "&amp;". References that are
// well-formed (character references, the five XML entities, entities the document declares) and
// the insides of comments, CDATA sections, processing instructions and the DOCTYPE are left as
// they are, so text that was well-formed reads the same after the rewrite. An undeclared name that
// is no HTML entity is left too, and stays an error. Thread-safe: pure functions.

#include <cstddef>
#include <functional>
#include <string_view>

namespace feed::detail {

// What the rewrite of `text` gives: its size, and where the first change is (npos when nothing
// changes). `declared` tells whether the document declares an entity of that name.
struct AmpersandRecovery {
  std::size_t size = 0;
  std::size_t firstChange = std::string_view::npos;
};
using DeclaredEntity = std::function<bool(std::string_view name)>;
AmpersandRecovery measureAmpersandRecovery(std::string_view text, const DeclaredEntity& declared);
// Writes the rewrite of `text` to `out`, which has room for measureAmpersandRecovery().size bytes.
void recoverAmpersands(std::string_view text, const DeclaredEntity& declared, char* out);

}  // namespace feed::detail
