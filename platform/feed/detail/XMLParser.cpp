#include "feed/detail/XMLParser.h"

// The system's expat is built with DTD support (so that entity declarations are parsed at all);
// its amplification bound is declared only under XML_DTD.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>

namespace feed::detail {

namespace {

unsigned long randomSalt() {
  unsigned long salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
    // Without the system's random source, mix the clock and an address: still not guessable
    // from the document.
    salt = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&salt);
  }
  return salt;
}

}  // namespace

void XMLParserFree::operator()(XML_ParserStruct* parser) const {
  XML_ParserFree(parser);
}

XMLParserPtr makeHardenedXMLParser() {
  // The document names its own encoding only in its (rewritten) declaration; the parser is told
  // UTF-8 as well, so that nothing else can change it.
  XMLParserPtr parser(XML_ParserCreate("UTF-8"));
  XML_Parser p = parser.get();
  if (!p) return parser;
  XML_SetHashSalt(p, randomSalt());
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, kMaxEntityAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, kEntityActivationBytes);
  return parser;
}

}  // namespace feed::detail
