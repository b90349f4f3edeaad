#pragma once
// Text for the episode details: a feed's HTML description as plain text with its links listed,
// and sizes and durations in words. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PlainText {
  // Paragraphs in order (a block element or a line break starts a new one), white space made
  // single spaces; a link's text is followed by its number in `links` ("[1]").
  std::vector<std::string> paragraphs;
  std::vector<std::string> links;
};

// `html` as text: tags dropped (the content of script and style too), paragraphs from block
// elements and <br>, list items marked "• ", character references (named, decimal, hexadecimal)
// as their characters; an unknown name stays as written. Plain text comes out as it went in.
PlainText plainTextFromHTML(std::string_view html);

// A byte count as a person reads it: "512 B", "2.5 kB", "31 MB", "1.2 GB" (powers of 1000).
std::string byteCountText(std::int64_t bytes);

// An itunes:duration in seconds: seconds alone ("3723") or the clock form ("1:02:03", "62:03");
// nullopt for any other text.
std::optional<std::int64_t> durationSeconds(std::string_view duration);
// An itunes:duration as h:mm:ss or m:ss: seconds alone ("3723") or the clock form ("62:03",
// "1:02:03") in the shortest clock form; any other text as it is.
std::string durationText(std::string_view duration);
