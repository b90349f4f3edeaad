#pragma once
// An enclosure's URL as the feed wrote it, made into a URL that the URL parser takes: feeds
// often write media URLs with literal spaces, non-ASCII names or other characters that cannot
// stand in a URL, and such an episode could never be played or downloaded. Thread rule: none.

#include <string>
#include <string_view>

namespace feed::detail {

// Trims white space at both ends, then percent-encodes (upper-case hex) every byte that a URL
// cannot hold: controls, space, DEL, the bytes of non-ASCII characters (the text is UTF-8),
// `"<>\^`{|}`, a '%' not followed by two hex digits, a second '#', and '[' or ']' outside the
// host. An escape already there (`%20`) stays as written, so encoding an encoded URL changes
// nothing. Every reader of a feed gets the same string, which is the episode's identity.
std::string encodedEnclosureURL(std::string_view raw);

}  // namespace feed::detail
