#include "feed/detail/FeedReader.h"

// The system's expat is built with DTD support (so that entity declarations are parsed at all);
// its amplification bound is declared only under XML_DTD.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "feed/FeedDate.h"
#include "feed/HTMLEntities.h"
#include "feed/detail/EnclosureURL.h"
#include "feed/detail/FeedRecovery.h"
#include "feed/detail/URLReference.h"
#include "feed/detail/XMLParser.h"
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
enum class Node : std::uint8_t { other, rssRoot, rdfRoot, channel, item, atomAuthor, mediaGroup };

// The namespaces whose elements the model reads. Their names are matched as the conventional
// prefix writes them ("dc:date", "media:content"; the document's own Atom or RSS 1.0 elements
// without one), so that a name whose prefix is bound to one of them reads as that name.
enum class Namespace : std::uint8_t { other, atom, rss1, rdf, dc, content, itunes, media, enc };

Namespace namespaceNamed(std::string_view uri) {
  struct Known {
    std::string_view uri;
    Namespace ns;
  };
  // The itunes and media forms that feeds write besides the documented ones are read too.
  static constexpr Known kKnown[] = {
      {"http://www.w3.org/2005/Atom", Namespace::atom},
      {"http://purl.org/rss/1.0/", Namespace::rss1},
      {"http://www.w3.org/1999/02/22-rdf-syntax-ns#", Namespace::rdf},
      {"http://purl.org/dc/elements/1.1/", Namespace::dc},
      {"http://purl.org/rss/1.0/modules/content/", Namespace::content},
      {"http://www.itunes.com/dtds/podcast-1.0.dtd", Namespace::itunes},
      {"http://www.itunes.com/DTDs/Podcast-1.0.dtd", Namespace::itunes},
      {"http://search.yahoo.com/mrss/", Namespace::media},
      {"http://search.yahoo.com/mrss", Namespace::media},
      {"http://purl.oclc.org/net/rss_2.0/enc#", Namespace::enc},
  };
  for (const auto& known : kKnown)
    if (known.uri == uri) return known.ns;
  return Namespace::other;
}

// The prefix a namespace's names are matched with in a document of `kind` (Kind::none while the
// root is read): empty for the document's own elements, nullptr for a namespace the model does
// not read. Atom elements outside an Atom feed and RSS 1.0 ones outside RSS 1.0 are read by none
// of the names (their "atom:" and "rss1:" match nothing).
const char* conventionalPrefix(Namespace ns, Kind kind) {
  switch (ns) {
    case Namespace::atom:
      return kind == Kind::atom || kind == Kind::none ? "" : "atom";
    case Namespace::rss1:
      return kind == Kind::rdf ? "" : "rss1";
    case Namespace::rdf:
      return "rdf";
    case Namespace::dc:
      return "dc";
    case Namespace::content:
      return "content";
    case Namespace::itunes:
      return "itunes";
    case Namespace::media:
      return "media";
    case Namespace::enc:
      return "enc";
    case Namespace::other:
      break;
  }
  return nullptr;
}

// Whether binding `prefix` to `ns` makes some name read otherwise than as written in a document of
// `kind`: the conventional prefixes, bound as usual, change nothing.
bool changesNames(std::string_view prefix, Namespace ns, Kind kind) {
  if (ns == Namespace::other || (ns == Namespace::atom && kind != Kind::atom) ||
      (ns == Namespace::rss1 && kind != Kind::rdf))
    return false;
  return prefix != conventionalPrefix(ns, kind);
}

enum class Field : std::uint8_t {
  none,
  title,
  link,
  summary,
  content,
  identifier,
  author,
  duration,
  dateRFC822,
  dateRFC3339,
  updated,
  infoTitle,
  infoLink,
  infoSummary,
  infoAuthor,
};

// Names are compared many times per element, nearly always with a literal, and most differ in
// their first byte: the comparison is written out for the literal's length instead of a call.
template <std::size_t N>
inline bool is(const char* name, const char (&expected)[N]) {
  // Unrolled whatever the inlining around it, so that each call is a few compares in place.
#pragma GCC unroll 32
  for (std::size_t i = 0; i < N; ++i)
    if (name[i] != expected[i]) return false;  // stops at name's end, where expected differs or ends
  return true;
}

template <std::size_t N>
const char* attribute(const char** attributes, const char (&name)[N]) {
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

// Whether the `length` bytes at src are white space only, as normalizeWhitespace reads it.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// A media:content that is a picture: said by its medium or its type, or, when it says neither,
// by the extension of its address's path (feeds that give pictures with only a width).
bool isImageMedia(std::string_view url, const char* type, const char* medium) {
  std::string_view mediumName = medium ? medium : "";
  if (mediumName.size() == 5 && startsWithIgnoringCase(mediumName, "image")) return true;
  if (type && startsWithIgnoringCase(type, "image/")) return true;
  if (medium || type) return false;
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::size_t dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  for (std::string_view image : {".jpg", ".jpeg", ".png", ".gif", ".webp"})
    if (extension.size() == image.size() && startsWithIgnoringCase(extension, image)) return true;
  return false;
}

bool onlyWhiteSpace(const unsigned char* src, std::size_t length) {
  for (std::size_t i = 0; i < length;) {
    std::size_t width = 1;
    if (!kSpace[src[i]]) width = src[i] == 0xC2 || src[i] == 0xE2 ? wideSpaceWidth(src + i, length - i) : 0;
    if (width == 0) return false;
    i += width;
  }
  return true;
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
// src and must have room for n + kNormalizeSlack bytes (the result is never longer than n; the
// slack takes whole blocks stored past it). Returns the bytes written. Feed text is mostly words
// and single spaces, so blocks of bytes are checked for anything that could change (a control
// byte, a lead byte of U+0085/U+2028/U+2029, two spaces in a row, a space after white space) and
// moved whole when there is none; only the bytes up to such a byte go through the byte loop.
// With SSE2 (every x86-64) the blocks are sixteen bytes, and the last few bytes of a piece (expat
// hands text over a line at a time, so every piece has such a tail) are checked as a block too.
constexpr std::size_t kNormalizeSlack = 16;

#if defined(__x86_64__)
// Most x86-64 processors in use have AVX2, which checks twice the bytes in half the instructions;
// the code is built for SSE2 and picks the wider loop when the processor has it.
const bool kHasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The clean 32-byte blocks at the start of src, copied to dst; returns the bytes they cover.
__attribute__((target("avx2"))) std::size_t copyCleanBlocksAVX2(const unsigned char* src, std::size_t n,
                                                                unsigned char* dst, bool& previousSpace) {
  const __m256i kControl = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i kLeadMask = _mm256_set1_epi8(static_cast<char>(0xDF));
  const __m256i kLead = _mm256_set1_epi8(static_cast<char>(0xC2));
  const __m256i kBlank = _mm256_set1_epi8(' ');
  std::uint32_t previous = previousSpace;
  std::size_t r = 0;
  while (n - r >= 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + r));
    __m256i odd = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(x, kControl), _mm256_setzero_si256()),
                                  _mm256_cmpeq_epi8(_mm256_and_si256(x, kLeadMask), kLead));
    auto spaces = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, kBlank)));
    std::uint32_t unusual =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(odd)) | (spaces & ((spaces >> 1) | previous));
    if (unusual) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + r), x);
    r += 32;
    previous = spaces >> 31;
  }
  previousSpace = previous != 0;
  return r;
}
#endif

std::size_t normalizeWhitespace(const unsigned char* src, std::size_t n, unsigned char* dst,
                                bool& previousSpaceInOut) {
  // A local copy: the bytes written through dst could alias the flag, which would keep it in
  // memory on every iteration.
  bool previousSpace = previousSpaceInOut;
  std::size_t r = 0, w = 0;
  // Bytes from here on have been copied by blocks, unchanged.
  [[maybe_unused]] std::size_t verbatimFrom = 0;
  while (r < n) {
    std::size_t scalarEnd = std::min(n, r + 8);
#if defined(__SSE2__)
    // Whole clean blocks in a loop of their own, the common case.
    const __m128i kControl = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i kLeadMask = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i kLead = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i kBlank = _mm_set1_epi8(' ');
#if defined(__x86_64__)
    if (kHasAVX2 && n - r >= 32) {
      std::size_t clean = copyCleanBlocksAVX2(src + r, n - r, dst + w, previousSpace);
      r += clean;
      w += clean;
    }
#endif
    while (n - r >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r));
      __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(x, kControl), _mm_setzero_si128()),
                                 _mm_cmpeq_epi8(_mm_and_si128(x, kLeadMask), kLead));
      unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, kBlank)));
      unsigned unusual = static_cast<unsigned>(_mm_movemask_epi8(odd)) |
                         (spaces & ((spaces >> 1) | static_cast<unsigned>(previousSpace)));
      if (unusual) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), x);
      w += 16;
      r += 16;
      previousSpace = (spaces >> 15) & 1u;
    }
    if (r == n) break;
    if (n - r < 16 && n >= 16 && n - 16 >= verbatimFrom) {
      // The sixteen bytes before the piece's end that were already written were copied unchanged
      // (by blocks, after the last byte the byte loop handled), so those sixteen can be checked
      // and stored as one block: the ones already written get the same value again.
      std::size_t start = 16 - (n - r);
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
      __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(x, kControl), _mm_setzero_si128()),
                                 _mm_cmpeq_epi8(_mm_and_si128(x, kLeadMask), kLead));
      unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, kBlank)));
      unsigned fresh = 0xFFFFu & ~((1u << start) - 1);
      unsigned unusual =
          ((static_cast<unsigned>(_mm_movemask_epi8(odd)) | (spaces & (spaces >> 1))) & fresh) |
          (previousSpace ? spaces & (1u << start) : 0u);
      if (!unusual) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w - start), x);
        previousSpace = (spaces >> 15) & 1u;
        w += n - r;
        r = n;
        break;
      }
    }
    {
      std::size_t left = n - r;
      __m128i x;
      unsigned valid = 0xFFFFu;
      std::size_t count = 16;
      if (left >= 16) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r));
      } else {
        // Reading past the piece could leave its buffer; the tail is copied to a block first.
        alignas(16) unsigned char tail[16] = {};
        std::memcpy(tail, src + r, left);
        x = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        valid = (1u << left) - 1;
        count = left;
      }
      __m128i control =
          _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
      __m128i lead = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xDF))),
                                    _mm_set1_epi8(static_cast<char>(0xC2)));
      unsigned spaces =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))) & valid;
      unsigned unusual = (static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, lead))) |
                          (spaces & (spaces >> 1)) | (previousSpace ? spaces & 1u : 0u)) &
                         valid;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), x);
      if (!unusual) {
        w += count;
        r += count;
        previousSpace = (spaces >> (count - 1)) & 1u;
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
    verbatimFrom = r;
  }
  previousSpaceInOut = previousSpace;
  return w;
}

// The text of the element being collected, white space normalized as it arrives. It never holds
// more than the field cap, so its buffer is allocated once; text past the cap (counted after
// normalization) is dropped, and the kept text ends on a character boundary. Only dropped text
// other than white space makes a cut: white space at the field's end is trimmed anyway, and before
// more text it would only have been the space in front of text that is dropped.
class FieldText {
 public:
  FieldText() : data_(new unsigned char[FeedReader::kMaxFieldBytes + kNormalizeSlack]) {}
  void clear() {
    size_ = 0;
    previousSpace_ = true;
    full_ = false;
    cut_ = false;
  }
  // False when text other than white space had to be dropped (this time or before).
  bool append(const char* text, std::size_t length) {
    const auto* src = reinterpret_cast<const unsigned char*>(text);
    // expat hands each line end over on its own: one white-space byte is the common call.
    if (length == 1 && kSpace[src[0]] && !full_ && size_ < FeedReader::kMaxFieldBytes) {
      if (!previousSpace_) data_[size_++] = ' ';
      previousSpace_ = true;
      return true;
    }
    while (length > 0 && !cut_) {
      if (full_) {
        cut_ = !onlyWhiteSpace(src, length);
        break;
      }
      // Normalizing never lengthens text, so a piece as long as the room left always fits.
      std::size_t piece = std::min(length, FeedReader::kMaxFieldBytes - size_);
      if (piece < length) {
        while (piece > 0 && (src[piece] & 0xC0) == 0x80)
          --piece;
        if (piece == 0) {
          full_ = true;  // nothing more is kept; what follows says whether it is a cut
          continue;
        }
      }
      size_ += normalizeWhitespace(src, piece, data_.get() + size_, previousSpace_);
      src += piece;
      length -= piece;
    }
    return !cut_;
  }
  std::string_view view() const {
    std::size_t size = size_ > 0 && previousSpace_ ? size_ - 1 : size_;
    return std::string_view(reinterpret_cast<const char*>(data_.get()), size);
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  bool previousSpace_ = true;
  bool full_ = false;  // no more text is kept
  bool cut_ = false;   // text other than white space was dropped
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
  XMLParserPtr parser;

  Kind kind = Kind::none;
  std::vector<Node> stack;
  FeedInfo info;
  bool infoDelivered = false;
  std::shared_ptr<FeedItem> item;
  std::vector<foundation::Record> enclosures;
  foundation::Record mediaEnclosure;  // the item's first media:content, for an item without enclosure
  foundation::Record lastType;        // the type of the last enclosure, a string record

  // The base of relative enclosure addresses: the feed's own address, or what an xml:base in
  // scope makes of it (each resolved against the one around it). Empty when none is known.
  struct Base {
    std::size_t depth;  // the stack index of the element that declared it
    std::string url;
  };
  std::string documentBase;
  std::vector<Base> bases;

  // Namespace declarations that make a name read otherwise than as written (a prefix bound to a
  // namespace the model reads, other than its conventional one), and those that hide such a
  // declaration again. Nearly every feed has none, and then names are read as written.
  struct Binding {
    std::size_t depth;  // the stack index of the declaring element
    std::string prefix;
    Namespace ns;
  };
  std::vector<Binding> bindings;
  std::string elementName, attributeName;  // the names as matched, while bindings change them
  bool bound = false;                      // bindings are in scope
  bool scoped = false;                     // bindings or bases are in scope

  Field capture = Field::none;
  std::size_t captureDepth = 0;
  FieldText text;

  // The item spans: where the item being built began in the text, the names of the root and the
  // channel as written (for the closing tags), the RSS channels begun, and the context taken at
  // the first item. `readAgain` once a second reading or the recovery pass began.
  bool withoutDescriptions = false;
  XML_Index itemBegin = -1;
  std::string rootName, channelName;
  int channels = 0;
  bool contextTaken = false;
  std::optional<ItemContext> context;
  bool readAgain = false;

  bool halted = false;
  Outcome outcome = Outcome::finished;
  ErrorRef error;
  bool fieldCutLogged = false;

  // Items ended in this pass, and how many of them a failed earlier pass over the same opening
  // text has delivered already (they are rebuilt, not delivered again).
  std::size_t itemsEnded = 0;
  std::size_t itemsDeliveredBefore = 0;
  std::unordered_set<std::string> declaredEntities;

  // The pass in progress: expat's buffer being filled (`fill` of `capacity` bytes), the bytes
  // parsed before it, and how the pass ended.
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t fill = 0;
  std::uint64_t parsed = 0;
  std::uint64_t received = 0;
  std::size_t wholeRaw = 0;    // collectWhole(): the raw bytes at hand; 0 for chunks
  std::size_t wholeBytes = 0;  // the first size of the one buffer of a reading
  bool ended = false;
  XML_Error failedCode = XML_ERROR_NONE;
  XML_Index errorIndex = -1;
  bool recoveryTried = false;

  bool beginParser();
  bool parseChunk(bool final);
  void endWith(Outcome why, ErrorRef cause);
  void classifyFailure();
  char* room(std::size_t size);
  char* growWhole(std::size_t size);
  // expat's buffer made `wanted` long (within INT_MAX); nullptr when out of memory.
  char* newBuffer(std::uint64_t wanted);

  bool replaying() const { return itemsEnded < itemsDeliveredBefore; }

  // Back to the state before the first byte, for another pass; what was delivered stays counted.
  void resetModel() {
    readAgain = true;
    itemBegin = -1;
    channels = 0;
    itemsDeliveredBefore = std::max(itemsDeliveredBefore, itemsEnded);
    itemsEnded = 0;
    kind = Kind::none;
    stack.clear();
    FeedInfo fresh;
    fresh.url = std::move(info.url);
    info = std::move(fresh);
    item.reset();
    enclosures.clear();
    mediaEnclosure.reset();
    bases.clear();
    bindings.clear();
    bound = scoped = false;
    capture = Field::none;
    captureDepth = 0;
    text.clear();
    declaredEntities.clear();
  }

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
    if (itemsEnded >= kMaxItems) {
      fail(FeedErrorCode::limitExceeded, "more than " + std::to_string(kMaxItems) + " items");
      return;
    }
    item = std::make_shared<FeedItem>();
    enclosures.clear();
    mediaEnclosure.reset();
    noteItemBegin();
    if (kind == Kind::rdf) {
      if (const char* about = attributeNamed(attributes, "rdf:about"); about && *about)
        item->identifier = about;
    }
  }

  // The start tag of an item is the current event: its offset, unless it came from an entity's
  // replacement text (no bytes of the document's own). The first item's sets the context.
  void noteItemBegin() {
    XML_Parser p = parser.get();
    itemBegin = XML_GetCurrentByteCount(p) > 0 && channels <= 1 ? XML_GetCurrentByteIndex(p) : -1;
    if (contextTaken) return;
    contextTaken = true;
    if (itemBegin < 0) return;
    std::string closing = "</" + rootName + ">";
    if (kind == Kind::rss) closing.insert(0, "</" + channelName + ">");
    context = ItemContext{static_cast<std::uint64_t>(itemBegin), std::move(closing)};
  }

  // The end tag of the item is the current event.
  FeedItemSpan itemSpan() const {
    XML_Parser p = parser.get();
    int count = XML_GetCurrentByteCount(p);
    XML_Index at = XML_GetCurrentByteIndex(p);
    if (itemBegin < 0 || count <= 0 || at < itemBegin) return {};
    return {static_cast<std::uint64_t>(itemBegin), static_cast<std::uint64_t>(at + count - itemBegin)};
  }

  void deliverItem() {
    auto finished = std::move(item);
    item.reset();
    finished->span = itemSpan();
    if (!enclosures.empty()) {
      finished->enclosures = std::move(enclosures);
    } else if (mediaEnclosure) {
      finished->enclosures = std::vector<foundation::Record>{std::move(mediaEnclosure)};
    }
    enclosures.clear();
    mediaEnclosure.reset();
    if (!finished->date) finished->date = finished->updated;
    bool delivered = !replaying();
    ++itemsEnded;
    if (delivered && callbacks.item) callbacks.item(finished);
    checkStop();
  }

  // The address an enclosure names: encoded as a URL can hold it, then resolved against the
  // base in scope (an xml:base, else the feed's own address). An absolute or empty address is
  // only encoded, and so is every one when no base is known.
  std::string enclosureURL(const char* written) const {
    std::string address = encodedEnclosureURL(written);
    const std::string& base = bases.empty() ? documentBase : bases.back().url;
    if (base.empty() || address.empty() || hasURLScheme(address)) return address;
    return resolveURLReference(base, address);
  }

  foundation::Record enclosureRecord(const char* url, const char* type, const char* length) {
    foundation::Value::Members members;
    members.reserve(3);
    // Encoded and resolved here, so that the episode list, the commands and parse-feed all name
    // the episode by the same URL.
    members.emplace_back("url", Value::string(enclosureURL(url)));
    if (type) {
      // A feed's enclosures nearly all have one type: its record is shared (records never change).
      if (!lastType || *lastType->stringValue() != type) lastType = Value::string(type);
      members.emplace_back("type", lastType);
    }
    members.emplace_back("length", Value::integer(leadingInteger(length)));
    return Value::object(std::move(members));
  }

  void addEnclosure(const char* url, const char* type, const char* length) {
    if (!item || !url) return;
    enclosures.push_back(enclosureRecord(url, type, length));
  }

  // Video feeds often give their media only as media:content: the first one that is not an image
  // stands in for the enclosure of an item that has none. News feeds give a story's pictures as
  // media:content too, and a picture is never an episode.
  void noteMediaContent(const char** attributes) {
    if (!item || mediaEnclosure) return;
    const char* url = attributeNamed(attributes, "url");
    if (!url) return;
    const char* type = attributeNamed(attributes, "type");
    const char* medium = attributeNamed(attributes, "medium");
    if (isImageMedia(url, type, medium)) return;
    mediaEnclosure = enclosureRecord(url, type, attributeNamed(attributes, "fileSize"));
  }

  // The name as matched: a prefix bound to a namespace the model reads becomes its conventional
  // one (`a:feed` under xmlns:a="http://www.w3.org/2005/Atom" is `feed`); any other name, also one
  // whose prefix nobody declared, is read as written. `buffer` holds the result while it is used.
  const char* matchedName(const char* name, std::string& buffer) const {
    return bound ? boundName(name, buffer) : name;
  }
  __attribute__((noinline)) const char* boundName(const char* name, std::string& buffer) const {
    const char* colon = std::strchr(name, ':');
    if (!colon) return name;
    std::string_view prefix(name, static_cast<std::size_t>(colon - name));
    for (auto binding = bindings.rbegin(); binding != bindings.rend(); ++binding) {
      if (binding->prefix != prefix) continue;
      const char* conventional = conventionalPrefix(binding->ns, kind);
      if (!conventional || prefix == conventional) return name;
      buffer.assign(conventional);
      if (!buffer.empty()) buffer += ':';
      buffer.append(colon + 1);
      return buffer.c_str();
    }
    return name;
  }

  template <std::size_t N>
  const char* attributeNamed(const char** attributes, const char (&name)[N]) {
    return bound ? boundAttribute(attributes, name) : attribute(attributes, name);
  }
  template <std::size_t N>
  __attribute__((noinline)) const char* boundAttribute(const char** attributes, const char (&name)[N]) {
    for (; *attributes; attributes += 2) {
      if (is(matchedName(attributes[0], attributeName), name)) return attributes[1];
    }
    return nullptr;
  }

  // An element's namespace declarations and xml:base, which hold for it and its children.
  void noteScope(const char** attributes) {
    for (const char** at = attributes; *at; at += 2) {
      if (**at == 'x') return noteScopeFrom(at);
    }
  }
  __attribute__((noinline)) void noteScopeFrom(const char** attributes) {
    std::size_t depth = stack.size();
    for (; *attributes; attributes += 2) {
      const char* name = attributes[0];
      if (name[0] != 'x') continue;
      if (std::strncmp(name, "xmlns:", 6) == 0) {
        std::string_view prefix(name + 6);
        Namespace ns = namespaceNamed(attributes[1]);
        bool hides = std::any_of(bindings.begin(), bindings.end(),
                                 [&](const Binding& binding) { return binding.prefix == prefix; });
        // The root's are all kept until the root tells the kind (root() keeps those that matter).
        bool kept = hides || (depth == 0 ? ns != Namespace::other : changesNames(prefix, ns, kind));
        if (kept) {
          bindings.push_back({depth, std::string(prefix), ns});
          scoped = bound = true;
        }
      } else if (is(name, "xml:base")) {
        // Relative to the base around it; a relative one with no base known gives none.
        const std::string& outer = bases.empty() ? documentBase : bases.back().url;
        std::string base = resolveURLReference(outer, attributes[1]);
        if (!hasURLScheme(base)) base.clear();
        bases.push_back({depth, std::move(base)});
        scoped = true;
      }
    }
  }

  // The scopes of the element that ended.
  __attribute__((noinline)) void endScope() {
    while (!bindings.empty() && bindings.back().depth >= stack.size())
      bindings.pop_back();
    while (!bases.empty() && bases.back().depth >= stack.size())
      bases.pop_back();
    bound = !bindings.empty();
    scoped = bound || !bases.empty();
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
        if (is(name, "itunes:duration")) return Field::duration;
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
        if (is(name, "itunes:duration")) return Field::duration;
        return Field::none;
      case Kind::none:
        break;
    }
    return Field::none;
  }

  Node childOfItem(const char* name, const char** attributes) {
    if (kind == Kind::rss && is(name, "enclosure")) {
      addEnclosure(attributeNamed(attributes, "url"), attributeNamed(attributes, "type"),
                   attributeNamed(attributes, "length"));
      return Node::other;
    }
    if (kind == Kind::rdf && is(name, "enc:enclosure")) {
      addEnclosure(attributeNamed(attributes, "rdf:resource"), attributeNamed(attributes, "enc:type"),
                   attributeNamed(attributes, "enc:length"));
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "link")) {
      const char* rel = attributeNamed(attributes, "rel");
      if (rel && is(rel, "enclosure")) {
        addEnclosure(attributeNamed(attributes, "href"), attributeNamed(attributes, "type"),
                     attributeNamed(attributes, "length"));
      } else if (item && !item->link && (!rel || is(rel, "alternate"))) {
        if (const char* href = attributeNamed(attributes, "href"); href && *href) item->link = href;
      }
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "author")) return Node::atomAuthor;
    if (Field field = itemField(name); field != Field::none) {
      bool skipped = withoutDescriptions && (field == Field::summary || field == Field::content);
      if (item && !skipped) beginCapture(field);
    } else if (is(name, "media:content")) {
      noteMediaContent(attributes);
    } else if (is(name, "media:group")) {
      return Node::mediaGroup;
    }
    return Node::other;
  }

  Node childOfChannel(const char* name, const char** attributes) {
    if ((kind == Kind::rss && is(name, "item")) || (kind == Kind::atom && is(name, "entry"))) {
      beginItem(attributes);
      return Node::item;
    }
    if (is(name, "title")) {
      beginCapture(Field::infoTitle);
    } else if (is(name, "itunes:author") || (kind == Kind::rdf && is(name, "dc:creator"))) {
      beginCapture(Field::infoAuthor);
    } else if (kind == Kind::atom && is(name, "author")) {
      return Node::atomAuthor;
    } else if (kind == Kind::atom && is(name, "subtitle")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "description")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "link")) {
      beginCapture(Field::infoLink);
    } else if (kind == Kind::atom && is(name, "link") && !info.link) {
      const char* rel = attributeNamed(attributes, "rel");
      const char* href = attributeNamed(attributes, "href");
      if ((!rel || is(rel, "alternate")) && href && *href) info.link = href;
    }
    return Node::other;
  }

  // `name` as matched; `written` for the message.
  Node root(const char* name, const char* written) {
    Node node = Node::other;
    if (is(name, "rss")) {
      kind = Kind::rss;
      node = Node::rssRoot;
    } else if (is(name, "rdf:RDF")) {
      kind = Kind::rdf;
      node = Node::rdfRoot;
    } else if (is(name, "feed")) {
      kind = Kind::atom;
      node = Node::channel;  // an Atom feed is its own channel
    } else {
      fail(FeedErrorCode::notAFeed, "not a feed: root element <" + shortName(written) + ">");
      return node;
    }
    // The root's declarations were read before the kind was known.
    std::erase_if(bindings,
                  [this](const Binding& binding) { return !changesNames(binding.prefix, binding.ns, kind); });
    bound = !bindings.empty();
    return node;
  }

  void startElement(const char* name, const char** attributes) {
    if (halted || checkStop()) return;
    if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail(FeedErrorCode::limitExceeded,
           "elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    Node node = Node::other;
    const char* written = name;
    // Only the root and the children of the elements the model reads are matched; the
    // declarations of an element hold for its own name too.
    if (stack.empty()) {
      noteScope(attributes);
      node = root(matchedName(name, elementName), name);
      if (node != Node::other) rootName = written;
    } else if (capture == Field::none && stack.back() != Node::other) {
      noteScope(attributes);
      name = matchedName(name, elementName);
      switch (stack.back()) {
        case Node::rssRoot:
          if (is(name, "channel")) {
            node = Node::channel;
            if (++channels == 1) channelName = written;
          }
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
          if (is(name, "name")) beginCapture(item ? Field::author : Field::infoAuthor);
          break;
        case Node::mediaGroup:
          if (is(name, "media:content")) noteMediaContent(attributes);
          break;
        case Node::other:
          break;
      }
    }
    if (halted) return;
    stack.push_back(node);
  }

  void commit(Field field, std::string_view value) {
    auto setIfText = [&](auto& target) {
      if (!value.empty()) target = value;
    };
    // Inlined whatever the size of the function around it: it runs for nearly every item.
    auto readDate = [&](std::optional<foundation::Date> & target, bool rfc822First)
        __attribute__((always_inline)) {
      if (value.empty()) return;
      target = rfc822First ? dateFromRFC822String(value) : dateFromRFC3339String(value);
      if (!target && !replaying())
        foundation::NSLog("Feed date not understood: %@", foundation::truncateUTF8(value, 200));
    };
    switch (field) {
      case Field::infoTitle:
        return setIfText(info.title);
      case Field::infoLink:
        return setIfText(info.link);
      case Field::infoSummary:
        return setIfText(info.summary);
      case Field::infoAuthor:
        // The first author the feed names stays.
        if (!info.author) setIfText(info.author);
        return;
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
      case Field::duration:
        return setIfText(item->duration);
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
    if (item) {
      name = matchedName(name, elementName);
      if (kind == Kind::atom ? is(name, "entry") : is(name, "item")) {
        deliverItem();
        if (halted) return;
      }
    }
    if (scoped) endScope();
    if (stack.empty()) deliverInfo();
  }

  void characters(const char* data, int length) {
    if (halted || capture == Field::none) return;
    if (!text.append(data, static_cast<std::size_t>(length)) && !fieldCutLogged) {
      fieldCutLogged = true;
      foundation::NSLog("Feed text field cut at %@ KiB (line %@)", std::to_string(kMaxFieldBytes / 1024),
                        std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
  }

  // Allocation failure in a handler (the model or a delegate) ends the read as a failure; nothing
  // is thrown through expat.
  template <class Step>
  static void guarded(void* data, Step&& step) {
    auto* self = static_cast<Impl*>(data);
    try {
      step(*self);
    } catch (const std::bad_alloc&) {
      self->fail(FeedErrorCode::limitExceeded, "out of memory");
    }
  }
  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](Impl& self) { self.startElement(name, attributes); });
  }
  static void onEnd(void* data, const XML_Char* name) {
    guarded(data, [&](Impl& self) { self.endElement(name); });
  }
  static void onCharacters(void* data, const XML_Char* s, int length) {
    static_cast<Impl*>(data)->characters(s, length);
  }
  // Internal general entities are expanded by expat under its amplification bound; parameter,
  // external and unparsed entities are refused at their declaration.
  static void onEntityDeclaration(void* data, const XML_Char* name, int isParameterEntity,
                                  const XML_Char* value, int, const XML_Char*, const XML_Char*,
                                  const XML_Char*, const XML_Char*) {
    guarded(data, [&](Impl& self) {
      const char* refused = isParameterEntity ? "parameter entities are not allowed"
                            : !value          ? "external entities are not allowed"
                                              : nullptr;
      if (refused) {
        self.fail(FeedErrorCode::forbiddenMarkup,
                  std::string(refused) + " (line " +
                      std::to_string(XML_GetCurrentLineNumber(self.parser.get())) + ")");
        return;
      }
      self.declaredEntities.emplace(name);
    });
  }
  // A document with an external DOCTYPE may use entities nobody declared: expat skips them, and
  // the HTML ones are read as their characters.
  static void onSkippedEntity(void* data, const XML_Char* name, int isParameterEntity) {
    if (isParameterEntity) return;
    std::string_view character = htmlEntityText(name);
    if (!character.empty())
      static_cast<Impl*>(data)->characters(character.data(), static_cast<int>(character.size()));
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

void FeedReader::setItemFields(FeedItemFields fields) {
  impl_->withoutDescriptions = fields == FeedItemFields::withoutDescriptions;
}

std::optional<FeedReader::ItemContext> FeedReader::itemContext() const {
  if (impl_->readAgain) return std::nullopt;
  return impl_->context;
}

void FeedReader::setBaseURL(const foundation::URLRef& url) {
  bool web = url && (url->scheme() == "http" || url->scheme() == "https");
  impl_->documentBase = web ? url->absoluteString() : std::string();
}

namespace {

// Whether an undefined entity or an invalid token is one the ampersand rewrite mends: the first
// rewrite is no later than the end of the markup that failed.
bool ampersandsCanMend(std::string_view text, std::size_t errorOffset, const AmpersandRecovery& recovery) {
  if (recovery.firstChange == std::string_view::npos) return false;
  std::size_t close = text.find('>', std::min(errorOffset, text.size()));
  return recovery.firstChange <= close;
}

}  // namespace

bool FeedReader::Impl::beginParser() {
  parser = makeHardenedXMLParser();
  XML_Parser p = parser.get();
  buffer = nullptr;
  capacity = fill = 0;
  parsed = received = 0;
  ended = halted = false;
  outcome = Outcome::finished;
  error = nullptr;
  failedCode = XML_ERROR_NONE;
  errorIndex = -1;
  if (!p) {
    endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
    return false;
  }
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &Impl::onStart, &Impl::onEnd);
  XML_SetCharacterDataHandler(p, &Impl::onCharacters);
  XML_SetEntityDeclHandler(p, &Impl::onEntityDeclaration);
  XML_SetAttlistDeclHandler(p, &Impl::onAttributeListDeclaration);
  XML_SetSkippedEntityHandler(p, &Impl::onSkippedEntity);
  return true;
}

void FeedReader::Impl::endWith(Outcome why, ErrorRef cause) {
  ended = true;
  halted = true;
  outcome = why;
  error = std::move(cause);
  buffer = nullptr;
  capacity = fill = 0;
}

void FeedReader::Impl::classifyFailure() {
  XML_Parser p = parser.get();
  failedCode = XML_GetErrorCode(p);
  errorIndex = XML_GetCurrentByteIndex(p);
  auto line = std::to_string(XML_GetCurrentLineNumber(p));
  if (failedCode == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
    endWith(Outcome::failed,
            feedError(FeedErrorCode::limitExceeded, "entity expansion over its bound (line " + line + ")"));
    return;
  }
  std::string message = XML_ErrorString(failedCode) ? XML_ErrorString(failedCode) : "unknown error";
  if (kind == Kind::none) {
    endWith(Outcome::failed, feedError(FeedErrorCode::notXML, "not XML: " + message + " at line " + line));
  } else {
    endWith(Outcome::failed,
            feedError(FeedErrorCode::xmlError, "XML error at line " + line + ": " + message));
  }
  halted = false;  // expat failed, not a handler: the ampersand rewrite may mend it
}

bool FeedReader::Impl::parseChunk(bool final) {
  XML_Parser p = parser.get();
  std::size_t size = fill;
  buffer = nullptr;
  capacity = fill = 0;
  XML_Status status = size || !final
                          ? XML_ParseBuffer(p, static_cast<int>(size), final ? XML_TRUE : XML_FALSE)
                          : XML_Parse(p, "", 0, XML_TRUE);
  parsed += size;
  if (halted) {
    endWith(outcome, error);
    return false;
  }
  if (status != XML_STATUS_OK) {
    classifyFailure();
    return false;
  }
  if (final) endWith(Outcome::finished, nullptr);
  return !final;
}

char* FeedReader::Impl::room(std::size_t size) {
  if (ended) return nullptr;
  if (buffer && fill + size <= capacity) return buffer + fill;
  if (wholeRaw) return growWhole(size);
  if (fill > 0 && !parseChunk(false)) return nullptr;
  // expat 2.5 scans an unfinished token again from its start with every chunk; a chunk at least
  // as long as the open token doubles what each scan covers, so a huge token costs linear time.
  XML_Index index = XML_GetCurrentByteIndex(parser.get());
  std::uint64_t open = index >= 0 && static_cast<std::uint64_t>(index) <= parsed
                           ? parsed - static_cast<std::uint64_t>(index)
                           : 0;
  std::uint64_t grown = std::clamp<std::uint64_t>(received, kFirstChunkBytes, kChunkBytes);
  std::uint64_t wanted = std::max<std::uint64_t>({grown, size, open});
  if (wanted + open > static_cast<std::uint64_t>(INT_MAX)) {
    endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "the feed is too large"));
    return nullptr;
  }
  return newBuffer(wanted);
}

char* FeedReader::Impl::newBuffer(std::uint64_t wanted) {
  void* raw = XML_GetBuffer(parser.get(), static_cast<int>(wanted));
  if (!raw) {
    endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
    return nullptr;
  }
  buffer = static_cast<char*>(raw);
  capacity = static_cast<std::size_t>(wanted);
  return buffer;
}

char* FeedReader::Impl::growWhole(std::size_t size) {
  // expat keeps only what it was given to parse when its buffer grows: the text collected so far
  // is carried over by hand (a rare step, when the text is longer than its raw bytes).
  std::uint64_t wanted = std::max<std::uint64_t>(
      {std::uint64_t{fill} + size, wholeBytes, std::uint64_t{capacity} + capacity / 2});
  if (wanted > static_cast<std::uint64_t>(INT_MAX)) {
    endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "the feed is too large"));
    return nullptr;
  }
  std::string held(buffer ? buffer : "", fill);
  if (!newBuffer(wanted)) return nullptr;
  if (!held.empty()) std::memcpy(buffer, held.data(), held.size());
  return buffer + fill;
}

void FeedReader::collectWhole(std::size_t expectedBytes) {
  impl_->wholeRaw = impl_->wholeBytes = std::max<std::size_t>(expectedBytes, 1);
}

void FeedReader::expectTextPerByte(unsigned factor) {
  Impl& d = *impl_;
  if (!d.wholeRaw) return;
  // Untouched room costs no memory; past this bound the buffer grows as the text comes instead.
  constexpr std::uint64_t kMostRoom = std::uint64_t{INT_MAX} / 2;
  d.wholeBytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{d.wholeRaw} * std::max(factor, 1u), kMostRoom));
}

bool FeedReader::begin() {
  Impl& d = *impl_;
  d.recoveryTried = false;
  return d.beginParser();
}

bool FeedReader::restart() {
  Impl& d = *impl_;
  d.resetModel();
  return d.beginParser();
}

char* FeedReader::room(std::size_t size) {
  try {
    return impl_->room(size);
  } catch (const std::bad_alloc&) {
    impl_->endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
    return nullptr;
  }
}

bool FeedReader::commit(std::size_t size) {
  Impl& d = *impl_;
  if (d.ended) return false;
  d.fill += size;
  d.received += size;
  if (d.fill < d.capacity || d.wholeRaw) return true;
  try {
    return d.parseChunk(false);
  } catch (const std::bad_alloc&) {
    d.endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
    return false;
  }
}

bool FeedReader::write(std::string_view text) {
  while (!text.empty()) {
    std::size_t piece = std::min(text.size(), kChunkBytes);
    char* to = room(piece);
    if (!to) return false;
    std::memcpy(to, text.data(), piece);
    if (!commit(piece)) return false;
    text.remove_prefix(piece);
  }
  return !impl_->ended;
}

bool FeedReader::ended() const {
  return impl_->ended;
}

std::uint64_t FeedReader::textBytes() const {
  return impl_->received;
}

FeedReader::Outcome FeedReader::end(ErrorRef& error) {
  Impl& d = *impl_;
  if (!d.ended) {
    if (d.received == 0) {
      d.endWith(Outcome::failed, feedError(FeedErrorCode::noData, "the feed is empty"));
    } else {
      try {
        d.parseChunk(true);
      } catch (const std::bad_alloc&) {
        d.endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
      }
    }
  }
  error = d.outcome == Outcome::failed ? d.error : nullptr;
  return d.outcome;
}

bool FeedReader::wantsRecovery() const {
  const Impl& d = *impl_;
  return d.ended && d.outcome == Outcome::failed && !d.halted && !d.recoveryTried &&
         (d.failedCode == XML_ERROR_UNDEFINED_ENTITY || d.failedCode == XML_ERROR_INVALID_TOKEN);
}

FeedReader::Outcome FeedReader::recover(std::string_view text, ErrorRef& error) {
  Impl& d = *impl_;
  error = d.error;
  if (!wantsRecovery() || d.errorIndex < 0) return d.outcome;
  d.recoveryTried = true;
  try {
    auto declared = [&d](std::string_view name) { return d.declaredEntities.count(std::string(name)) > 0; };
    AmpersandRecovery recovery = measureAmpersandRecovery(text, declared);
    if (!ampersandsCanMend(text, static_cast<std::size_t>(d.errorIndex), recovery)) return d.outcome;
    foundation::NSLog(
        "Feed is not well-formed (%@); read again with its HTML entities and bare "
        "ampersands as text",
        d.error->localizedDescription());
    std::unordered_set<std::string> entities = std::move(d.declaredEntities);
    d.resetModel();
    if (!d.beginParser()) return end(error);
    // The rewritten text goes to expat in one piece: the recovery pass holds it whole anyway.
    if (char* to = d.room(recovery.size)) {
      recoverAmpersands(
          text, [&entities](std::string_view name) { return entities.count(std::string(name)) > 0; }, to);
      d.fill = recovery.size;
      d.received = recovery.size;
    }
    return end(error);
  } catch (const std::bad_alloc&) {
    d.endWith(Outcome::failed, feedError(FeedErrorCode::limitExceeded, "out of memory"));
    error = d.error;
    return Outcome::failed;
  }
}

}  // namespace feed::detail
