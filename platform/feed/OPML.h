#pragma once
// Subscription lists as OPML, in and out. readOPML takes every outline with a feed address at any
// depth of the body, or refuses the whole file with an error that names the cause (nothing is
// half-read); writeOPML writes OPML 2.0 that readOPML reads back to the same outlines, so that
// write → read → write gives the same bytes. Thread-safe: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"

namespace feed {

struct OPMLOutline {
  // The feed's address: `xmlUrl`, else `url`, a well-formed http or https URL (a `feed:` address
  // is read as the one it loads, `feed://h/p` as `http://h/p`).
  std::string feedURL;
  // The podcast's name: `title`, else `text` (some clients keep a description in `text`, so
  // `title` wins when both are there); empty when the outline has neither.
  std::string title;
  // `text` as written, else the title.
  std::string text;
  // The podcast's web page (`htmlUrl`), only when it is a well-formed http or https URL.
  std::optional<std::string> htmlURL;

  friend bool operator==(const OPMLOutline&, const OPMLOutline&) = default;
};

// Files over this are refused before they are read.
inline constexpr std::size_t kMaxOPMLBytes = std::size_t{16} << 20;
// Outline elements of any kind (categories and repeated feeds included); one more refuses the file.
inline constexpr std::size_t kMaxOPMLOutlines = 10000;

// The outlines of an OPML file (1.0, 1.1 or 2.0; its bytes in any encoding the feed reader
// decodes), in document order, each feed once (URLs equal as foundation::URL::isEqual compares
// them; the first outline of a feed is kept). Names have every run of white space made one space,
// are trimmed and hold no control characters. Refused, in the feed error domain (FeedParser.h):
// an empty file (noData), a file over kMaxOPMLBytes, more than kMaxOPMLOutlines outlines or nesting
// deeper than 256 elements (limitExceeded), any entity or attribute-list declaration
// (forbiddenMarkup), text that is not XML (notXML), an XML error (xmlError), a root other than
// `opml` (notAFeed), bytes the declared encoding cannot decode (cannotDecode); in the URL domain,
// the first outline whose feed address is not a well-formed URL (badURL) or not http or https
// (unsupportedURL), named in the error by its position, line and name.
foundation::Result<std::vector<OPMLOutline>> readOPML(std::string_view bytes);

// OPML 2.0 in UTF-8: the head's title and, when given, its dateCreated (RFC 822, UTC; leave it
// out for a file that must come out the same on every export), then one
// `<outline type="rss" text="…" title="…" xmlUrl="…" htmlUrl="…"/>` per outline in the order
// given (htmlUrl only when known). Names are written as readOPML reads them: white space runs
// made one space and trimmed, control characters dropped, bytes that are not UTF-8 written as
// U+FFFD, an empty title or text filled from the other. `&`, `<`, `>` and `"` are escaped. Reading
// the result gives the outlines back when their feed addresses are distinct http or https URLs.
std::string writeOPML(const std::vector<OPMLOutline>& outlines, std::string_view title,
                      std::optional<foundation::Date> dateCreated = std::nullopt);

}  // namespace feed
