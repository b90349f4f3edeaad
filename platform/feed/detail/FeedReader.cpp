#include "feed/detail/FeedReader.h"

#include <expat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "feed/FeedDate.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/Value.h"

namespace feed::detail {
namespace {

using foundation::Error;
using foundation::ErrorRef;
using foundation::Value;

enum class Kind { none, rss, rdf, atom };

// What an open element is to the model. The stack of these is the element path: the meaning of
// a child depends only on its parent and its own qualified name, so no path strings are built.
enum class Node : std::uint8_t { other, rssRoot, rdfRoot, channel, item, atomAuthor };

enum class Field : std::uint8_t {
  none,
  title,
  link,
  summary,
  content,
  identifier,
  author,
  dateRFC822,
  dateRFC3339,
  updated,
  infoTitle,
  infoLink,
  infoSummary,
};

// Names are compared many times per element; most differ in their first byte.
inline bool is(const char* name, const char* expected) {
  return name[0] == expected[0] && std::strcmp(name, expected) == 0;
}

const char* attribute(const char** attributes, const char* name) {
  for (; *attributes; attributes += 2) {
    if (is(attributes[0], name)) return attributes[1];
  }
  return nullptr;
}

// The number a length attribute starts with, read the way the platform's string-to-integer
// conversion does: leading white space skipped, an optional sign, digits; 0 when there are none.
std::int64_t leadingInteger(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The one-byte white space: space, tab, line feed, carriage return, form feed.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f'})
    table[c] = true;
  return table;
}();

// The width of U+0085 (C2 85), U+2028 or U+2029 (E2 80 A8/A9) at p, or 0.
std::size_t wideSpaceWidth(const unsigned char* p, std::size_t left) {
  if (p[0] == 0xC2) return left >= 2 && p[1] == 0x85 ? 2 : 0;
  return left >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9) ? 3 : 0;
}

#if !defined(__SSE2__)
// The high bit of every zero byte of v, and nothing else.
std::uint64_t zeroBytes(std::uint64_t v) {
  constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((v & k7F) + k7F) | v | k7F);
}

constexpr std::uint64_t kEvery(unsigned char c) {
  return 0x0101010101010101ULL * c;
}
#endif

// Copies n bytes of text from src to dst with every run of white space made one space; white
// space at the start (while previousSpace holds) is dropped, and one space at the end may remain
// for the caller to trim, so that text arriving in pieces is handled as one. dst must not overlap
// src and must have room for n bytes (the result is never longer). Returns the bytes written. Feed text is
// mostly words and single spaces, so blocks of bytes are checked for anything that could change (a control
// byte, a lead byte of U+0085/U+2028/U+2029, two spaces in a row, a space after white space) and moved whole
// when there is none; only the bytes up to such a byte go through the byte loop. With SSE2 (every x86-64) the
// blocks are sixteen bytes.
std::size_t normalizeWhitespace(const unsigned char* src, std::size_t n, unsigned char* dst,
                                bool& previousSpaceInOut) {
  // A local copy: the bytes written through dst could alias the flag, which would keep it in
  // memory on every iteration.
  bool previousSpace = previousSpaceInOut;
  std::size_t r = 0, w = 0;
  while (r < n) {
    std::size_t scalarEnd = std::min(n, r + 8);
#if defined(__SSE2__)
    if (n - r >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r));
      __m128i control =
          _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
      __m128i lead = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xDF))),
                                    _mm_set1_epi8(static_cast<char>(0xC2)));
      unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
      unsigned unusual = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, lead))) |
                         (spaces & (spaces >> 1)) | (previousSpace ? spaces & 1u : 0u);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), x);
      if (!unusual) {
        w += 16;
        r += 16;
        previousSpace = (spaces >> 15) & 1u;
        continue;
      }
      // The bytes before the first unusual one are in place already; that one and its neighbour
      // go through the byte loop.
      unsigned clean = static_cast<unsigned>(__builtin_ctz(unusual));
      if (clean > 0) {
        w += clean;
        r += clean;
        previousSpace = (spaces >> (clean - 1)) & 1u;
      }
      scalarEnd = std::min(n, r + 2);
    }
#else
    if (n - r >= 8) {
      std::uint64_t x;
      std::memcpy(&x, src + r, 8);
      std::uint64_t spaces = zeroBytes(x ^ kEvery(' '));
      std::uint64_t unusual = zeroBytes(x & kEvery(0xE0)) | zeroBytes((x & kEvery(0xDF)) ^ kEvery(0xC2)) |
                              (spaces & (spaces >> 8)) | (previousSpace ? spaces & 0x80 : 0);
      if (!unusual) {
        std::memcpy(dst + w, &x, 8);
        w += 8;
        r += 8;
        previousSpace = (x >> 56) == ' ';
        continue;
      }
    }
#endif
    for (; r < scalarEnd; ++r) {
      unsigned char c = src[r];
      bool space = kSpace[c];
      if (c == 0xC2 || c == 0xE2) {
        if (std::size_t width = wideSpaceWidth(src + r, n - r)) {
          space = true;
          r += width - 1;
        }
      }
      dst[w] = space ? ' ' : c;
      w += !(space && previousSpace);
      previousSpace = space;
    }
  }
  previousSpaceInOut = previousSpace;
  return w;
}

// The text of the element being collected, white space normalized as it arrives. It never holds
// more than the field cap, so its buffer is allocated once.
class FieldText {
 public:
  FieldText() : data_(new unsigned char[FeedReader::kMaxFieldBytes]) {}
  void clear() {
    size_ = 0;
    rawSize_ = 0;
    previousSpace_ = true;
  }
  // False when the text would exceed the cap.
  bool append(const char* text, std::size_t length) {
    if (rawSize_ + length > FeedReader::kMaxFieldBytes) return false;
    rawSize_ += length;
    size_ += normalizeWhitespace(reinterpret_cast<const unsigned char*>(text), length, data_.get() + size_,
                                 previousSpace_);
    return true;
  }
  std::string_view view() const {
    std::size_t size = size_ > 0 && previousSpace_ ? size_ - 1 : size_;
    return std::string_view(reinterpret_cast<const char*>(data_.get()), size);
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  std::size_t rawSize_ = 0;
  bool previousSpace_ = true;
};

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

struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

std::string shortName(const char* name) {
  return std::string(foundation::truncateUTF8(name, 64));
}

}  // namespace

struct FeedReader::Impl {
  Impl(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
       const std::atomic<bool>* stopRequested)
      : type(type), callbacks(std::move(callbacks)), stopRequested(stopRequested) {
    info.url = std::move(url);
    stack.reserve(32);
  }

  FeedParseType type;
  Callbacks callbacks;
  const std::atomic<bool>* stopRequested;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser;

  Kind kind = Kind::none;
  std::vector<Node> stack;
  FeedInfo info;
  bool infoDelivered = false;
  std::shared_ptr<FeedItem> item;
  std::vector<foundation::Record> enclosures;

  Field capture = Field::none;
  std::size_t captureDepth = 0;
  FieldText text;

  bool halted = false;
  Outcome outcome = Outcome::finished;
  ErrorRef error;

  void halt(Outcome why, ErrorRef cause = nullptr) {
    if (halted) return;
    halted = true;
    outcome = why;
    error = std::move(cause);
    XML_StopParser(parser.get(), XML_FALSE);
  }
  void fail(FeedErrorCode code, std::string description) {
    halt(Outcome::failed, Error::make(Error::kFeedDomain, static_cast<long>(code), std::move(description)));
  }
  bool checkStop() {
    if (stopRequested && stopRequested->load(std::memory_order_relaxed)) halt(Outcome::stopped);
    return halted;
  }

  void deliverInfo() {
    if (infoDelivered) return;
    infoDelivered = true;
    if (type == FeedParseType::itemsOnly) return;
    if (callbacks.info) callbacks.info(info);
    if (type == FeedParseType::infoOnly) {
      halt(Outcome::finished);
      return;
    }
    checkStop();
  }

  void beginItem(const char** attributes) {
    deliverInfo();
    if (halted) return;
    item = std::make_shared<FeedItem>();
    enclosures.clear();
    if (kind == Kind::rdf) {
      if (const char* about = attribute(attributes, "rdf:about"); about && *about) item->identifier = about;
    }
  }

  void deliverItem() {
    auto finished = std::move(item);
    item.reset();
    if (!enclosures.empty()) finished->enclosures = std::move(enclosures);
    enclosures.clear();
    if (!finished->date) finished->date = finished->updated;
    if (callbacks.item) callbacks.item(finished);
    checkStop();
  }

  void addEnclosure(const char* url, const char* type, const char* length) {
    if (!item || !url || !*url) return;
    foundation::Value::Members members;
    members.reserve(3);
    members.emplace_back("url", Value::string(url));
    if (type && *type) members.emplace_back("type", Value::string(type));
    members.emplace_back("length", Value::integer(leadingInteger(length)));
    enclosures.push_back(Value::object(std::move(members)));
  }

  void beginCapture(Field field) {
    capture = field;
    captureDepth = stack.size();  // the index this element gets on the stack
    text.clear();
  }

  Field itemField(const char* name) const {
    switch (kind) {
      case Kind::rss:
        if (is(name, "title")) return Field::title;
        if (is(name, "pubDate")) return Field::dateRFC822;
        if (is(name, "dc:date")) return Field::dateRFC3339;
        if (is(name, "link")) return Field::link;
        if (is(name, "guid")) return Field::identifier;
        if (is(name, "description")) return Field::summary;
        if (is(name, "content:encoded")) return Field::content;
        if (is(name, "author") || is(name, "dc:creator") || is(name, "itunes:author")) return Field::author;
        return Field::none;
      case Kind::rdf:
        if (is(name, "title")) return Field::title;
        if (is(name, "dc:date")) return Field::dateRFC3339;
        if (is(name, "link")) return Field::link;
        if (is(name, "dc:identifier")) return Field::identifier;
        if (is(name, "description")) return Field::summary;
        if (is(name, "content:encoded")) return Field::content;
        if (is(name, "dc:creator")) return Field::author;
        return Field::none;
      case Kind::atom:
        if (is(name, "title")) return Field::title;
        if (is(name, "published")) return Field::dateRFC3339;
        if (is(name, "updated")) return Field::updated;
        if (is(name, "id")) return Field::identifier;
        if (is(name, "summary")) return Field::summary;
        if (is(name, "content")) return Field::content;
        return Field::none;
      case Kind::none:
        break;
    }
    return Field::none;
  }

  Node childOfItem(const char* name, const char** attributes) {
    if (kind == Kind::rss && is(name, "enclosure")) {
      addEnclosure(attribute(attributes, "url"), attribute(attributes, "type"),
                   attribute(attributes, "length"));
      return Node::other;
    }
    if (kind == Kind::rdf && is(name, "enc:enclosure")) {
      addEnclosure(attribute(attributes, "rdf:resource"), attribute(attributes, "enc:type"),
                   attribute(attributes, "enc:length"));
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "link")) {
      const char* rel = attribute(attributes, "rel");
      if (rel && is(rel, "enclosure")) {
        addEnclosure(attribute(attributes, "href"), attribute(attributes, "type"),
                     attribute(attributes, "length"));
      } else if (item && !item->link && (!rel || is(rel, "alternate"))) {
        if (const char* href = attribute(attributes, "href"); href && *href) item->link = href;
      }
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "author")) return Node::atomAuthor;
    if (Field field = itemField(name); field != Field::none && item) beginCapture(field);
    return Node::other;
  }

  Node childOfChannel(const char* name, const char** attributes) {
    if ((kind == Kind::rss && is(name, "item")) || (kind == Kind::atom && is(name, "entry"))) {
      beginItem(attributes);
      return Node::item;
    }
    if (is(name, "title")) {
      beginCapture(Field::infoTitle);
    } else if (kind == Kind::atom && is(name, "subtitle")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "description")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "link")) {
      beginCapture(Field::infoLink);
    } else if (kind == Kind::atom && is(name, "link") && !info.link) {
      const char* rel = attribute(attributes, "rel");
      const char* href = attribute(attributes, "href");
      if ((!rel || is(rel, "alternate")) && href && *href) info.link = href;
    }
    return Node::other;
  }

  Node root(const char* name) {
    if (is(name, "rss")) {
      kind = Kind::rss;
      return Node::rssRoot;
    }
    if (is(name, "rdf:RDF")) {
      kind = Kind::rdf;
      return Node::rdfRoot;
    }
    if (is(name, "feed")) {
      kind = Kind::atom;
      return Node::channel;  // an Atom feed is its own channel
    }
    fail(FeedErrorCode::notAFeed, "not a feed: root element <" + shortName(name) + ">");
    return Node::other;
  }

  void startElement(const char* name, const char** attributes) {
    if (halted || checkStop()) return;
    if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail(FeedErrorCode::limitExceeded,
           "elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    Node node = Node::other;
    if (stack.empty()) {
      node = root(name);
    } else if (capture == Field::none) {
      switch (stack.back()) {
        case Node::rssRoot:
          if (is(name, "channel")) node = Node::channel;
          break;
        case Node::rdfRoot:
          if (is(name, "channel")) {
            node = Node::channel;
          } else if (is(name, "item")) {
            beginItem(attributes);
            node = Node::item;
          }
          break;
        case Node::channel:
          node = childOfChannel(name, attributes);
          break;
        case Node::item:
          node = childOfItem(name, attributes);
          break;
        case Node::atomAuthor:
          if (is(name, "name") && item) beginCapture(Field::author);
          break;
        case Node::other:
          break;
      }
    }
    if (halted) return;
    stack.push_back(node);
  }

  void commit(Field field, std::string_view value) {
    auto setIfText = [&](std::optional<std::string>& target) {
      if (!value.empty()) target.emplace(value);
    };
    auto readDate = [&](std::optional<foundation::Date>& target, bool rfc822First) {
      if (value.empty()) return;
      target = rfc822First ? dateFromRFC822String(value) : dateFromRFC3339String(value);
      if (!target) foundation::NSLog("Feed date not understood: %@", foundation::truncateUTF8(value, 200));
    };
    switch (field) {
      case Field::infoTitle:
        return setIfText(info.title);
      case Field::infoLink:
        return setIfText(info.link);
      case Field::infoSummary:
        return setIfText(info.summary);
      default:
        break;
    }
    if (!item) return;
    switch (field) {
      case Field::title:
        return setIfText(item->title);
      case Field::link:
        return setIfText(item->link);
      case Field::summary:
        return setIfText(item->summary);
      case Field::content:
        return setIfText(item->content);
      case Field::identifier:
        return setIfText(item->identifier);
      case Field::author:
        if (!item->author) setIfText(item->author);
        return;
      case Field::dateRFC822:
        return readDate(item->date, true);
      case Field::dateRFC3339:
        return readDate(item->date, false);
      case Field::updated:
        return readDate(item->updated, false);
      default:
        return;
    }
  }

  void endElement(const char* name) {
    if (halted || stack.empty()) return;
    if (capture != Field::none && stack.size() - 1 == captureDepth) {
      Field field = capture;
      capture = Field::none;
      commit(field, text.view());
      text.clear();
    }
    stack.pop_back();
    const char* itemName = kind == Kind::atom ? "entry" : "item";
    if (item && is(name, itemName)) {
      deliverItem();
      if (halted) return;
    }
    if (stack.empty()) deliverInfo();
  }

  void characters(const char* data, int length) {
    if (halted || capture == Field::none) return;
    if (!text.append(data, static_cast<std::size_t>(length))) {
      fail(FeedErrorCode::limitExceeded,
           "a text field longer than " + std::to_string(kMaxFieldBytes / 1024) + " KiB");
      return;
    }
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Impl*>(data)->startElement(name, attributes);
  }
  static void onEnd(void* data, const XML_Char* name) { static_cast<Impl*>(data)->endElement(name); }
  static void onCharacters(void* data, const XML_Char* s, int length) {
    static_cast<Impl*>(data)->characters(s, length);
  }
  static void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    self->fail(FeedErrorCode::forbiddenMarkup,
               "entity declarations are not allowed (line " +
                   std::to_string(XML_GetCurrentLineNumber(self->parser.get())) + ")");
  }
  static void onAttributeListDeclaration(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                         const XML_Char*, int) {
    auto* self = static_cast<Impl*>(data);
    self->fail(FeedErrorCode::forbiddenMarkup,
               "attribute list declarations are not allowed (line " +
                   std::to_string(XML_GetCurrentLineNumber(self->parser.get())) + ")");
  }
};

FeedReader::FeedReader(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
                       const std::atomic<bool>* stopRequested)
    : impl_(std::make_unique<Impl>(type, std::move(url), std::move(callbacks), stopRequested)) {}

FeedReader::~FeedReader() = default;

FeedReader::Outcome FeedReader::read(FeedText text, ErrorRef& error) {
  Impl& d = *impl_;
  std::size_t size = text.size();
  if (size == 0) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::noData), "the feed is empty");
    return Outcome::failed;
  }
  if (size > static_cast<std::size_t>(INT_MAX)) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded),
                        "the feed is too large");
    return Outcome::failed;
  }

  // The document names its own encoding only in its (rewritten) declaration; the reader is told
  // UTF-8 as well, so that nothing else can change it.
  d.parser.reset(XML_ParserCreate("UTF-8"));
  XML_Parser parser = d.parser.get();
  if (!parser) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded), "out of memory");
    return Outcome::failed;
  }
  XML_SetHashSalt(parser, randomSalt());
  XML_SetUserData(parser, &d);
  XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
  XML_SetCharacterDataHandler(parser, &Impl::onCharacters);
  XML_SetEntityDeclHandler(parser, &Impl::onEntityDeclaration);
  XML_SetAttlistDeclHandler(parser, &Impl::onAttributeListDeclaration);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // The text goes straight into expat's own buffer and is parsed in one call: feeding a large
  // token in pieces makes expat quadratic, and copying through XML_Parse would hold the text twice.
  void* buffer = XML_GetBuffer(parser, static_cast<int>(size));
  if (buffer && !text.copyTo(static_cast<char*>(buffer))) {
    // Not UTF-8 after all: read the bytes as Latin-1. Nothing has been parsed yet.
    FeedText latin1 = text.latin1Fallback();
    size = latin1.size();
    buffer =
        size <= static_cast<std::size_t>(INT_MAX) ? XML_GetBuffer(parser, static_cast<int>(size)) : nullptr;
    if (buffer) latin1.copyTo(static_cast<char*>(buffer));
  }
  if (!buffer) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded), "out of memory");
    return Outcome::failed;
  }
  text = FeedText();  // converted text is not needed twice

  XML_Status status = XML_ParseBuffer(parser, static_cast<int>(size), XML_TRUE);
  if (d.halted) {
    error = d.error;
    return d.outcome;
  }
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(parser);
    std::string message = XML_ErrorString(code) ? XML_ErrorString(code) : "unknown error";
    auto line = std::to_string(XML_GetCurrentLineNumber(parser));
    if (d.kind == Kind::none) {
      error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::notXML),
                          "not XML: " + message + " at line " + line);
    } else {
      error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::xmlError),
                          "XML error at line " + line + ": " + message);
    }
    return Outcome::failed;
  }
  return Outcome::finished;
}

}  // namespace feed::detail
