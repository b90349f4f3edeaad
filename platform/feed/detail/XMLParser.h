#pragma once
// The one expat configuration of this module's readers of outside XML (feeds and OPML): UTF-8
// input, a hash salt from the system's random source, no parameter entities and no external DTD
// or entity ever read, and expat's bound on entity expansion. Each reader adds its own handlers
// (and refuses the declarations it does not allow). Thread-safe: a parser is one thread's.

#include <memory>

struct XML_ParserStruct;

namespace feed::detail {

// Elements nested deeper than this fail the read (each reader counts its own depth).
inline constexpr int kMaxDepth = 256;
// Entity expansion: expat's bound on the ratio of expanded to document bytes, from the point
// where expansion has produced kEntityActivationBytes.
inline constexpr float kMaxEntityAmplification = 40.0f;
inline constexpr unsigned long long kEntityActivationBytes = 4ull << 20;

struct XMLParserFree {
  void operator()(XML_ParserStruct* parser) const;
};
using XMLParserPtr = std::unique_ptr<XML_ParserStruct, XMLParserFree>;

// A parser for UTF-8 text set up as above; nullptr when out of memory.
XMLParserPtr makeHardenedXMLParser();

}  // namespace feed::detail
