#pragma once
// URL references as feeds write them (an enclosure's "episode.mp3", an xml:base of "/media/"),
// made absolute against the base they are read in, by the reference resolution of RFC 3986
// (section 5.2), on strings: no character is encoded or decoded, so what the feed wrote stays as
// it was in the result. Thread rule: none, pure functions.

#include <string>
#include <string_view>

namespace feed::detail {

// Whether `reference` begins with a scheme (a letter, then letters, digits, '+', '-' or '.', then
// ':'), which makes it absolute: "http://h/a", "mailto:x"; not "ep 1:2.mp3" nor "//h/a".
bool hasURLScheme(std::string_view reference);

// `reference` resolved against `base`, an absolute URL (one with a scheme), with the white space
// around it dropped first. An absolute reference (also one with white space around it) is
// returned as written; so is every reference when `base` is not absolute.
std::string resolveURLReference(std::string_view base, std::string_view reference);

}  // namespace feed::detail
