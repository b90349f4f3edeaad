#pragma once
// Whether the screen takes UTF-8, and what is drawn where it does not. A terminal takes UTF-8 when
// the character set of the locale in the environment (LC_ALL, else LC_CTYPE, else LANG) is UTF-8,
// as terminal programs read it; with LC_ALL=C, a Latin-1 locale or no locale at all it gets
// ASCII only. The toolkit's and the application's own marks pick their ASCII stand-ins with
// glyph() (the overlay's spinner turns |/-\, the table's row marker is ">"); everything else
// (titles, placeholders, the cut's ellipsis) is made ASCII cell by cell as it goes out
// (asciiStandIn), keeping every cell's width, so the layout is the same in both. The headless
// screen takes UTF-8 unless told otherwise (HeadlessBackend::setTakesUTF8).

#include <string>
#include <string_view>

namespace ui {

// Whether the locale of the environment says UTF-8. Read without changing the process's locale;
// a locale that is not installed counts by its name ("en_US.UTF-8" takes UTF-8).
bool localeTakesUTF8();

// Whether the application's screen takes UTF-8 (its backend's word). Main thread.
bool screenTakesUTF8();

// `unicode` where the screen takes UTF-8, else `ascii`. Main thread.
std::string_view glyph(std::string_view unicode, std::string_view ascii);

// What a screen without UTF-8 shows for one cell's text (a grapheme cluster `columns` wide, 1 or
// 2): printable ASCII as it is; a letter with marks as its letter ("é" is "e"); common
// punctuation as its ASCII look-alike (quotes, dashes, "…" as "~", "•" as "*", spaces); anything
// else "?". Always exactly `columns` printable ASCII characters; an empty text is a space.
std::string asciiStandIn(std::string_view text, int columns);

}  // namespace ui
