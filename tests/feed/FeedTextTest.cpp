/*
 * Checks how feed bytes become UTF-8 text and then items, at several depths. Small and long feeds
 * go through a full parse and their titles are compared; decodeFeedText is given complete strings;
 * FeedDecoder pushes pieces into a sink that counts; the two UTF-8 checks run side by side; and
 * FeedReader takes the same text in chunks or collected in one buffer. Inputs are built in memory
 * from raw byte strings, so the encoding under test is visible in the literals. Where no expected
 * text is written out, the result for the whole input serves as the reference for the pieces.
 */
#include "feed/detail/FeedText.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "FeedRecorder.h"
#include "feed/detail/FeedDecoder.h"
#include "feed/detail/FeedReader.h"

namespace {

using feedtest::parseBytes;

// Folds a parse into one string, so a table row needs a single comparison. An error is looked at
// first and hides items that were parsed before it; an empty feed and a first item without a title
// both give "no title".
std::string titleOf(std::string_view bytes, std::optional<std::string> charset = std::nullopt) {
  auto r = parseBytes(bytes, std::move(charset));
  if (r->error) return "error: " + r->errorText();
  if (r->items.empty() || !r->items[0]->title) return "no title";
  return std::string(*r->items[0]->title);
}

// Both arguments go in as raw bytes, with no escaping. The markup around them is ASCII, so in the
// single-byte encodings and UTF-8 the title alone decides how the document must be read.
std::string rssWithTitle(std::string_view declaration, std::string_view title) {
  return std::string(declaration) + "<rss><channel><item><title>" + std::string(title) +
         "</title></item></channel></rss>";
}

// UTF-16 little endian of ASCII text.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    // Low byte first, then a zero high byte: "W" becomes 57 00. This holds for ASCII input alone.
    out += c;
    out += '\0';
  }
  return out;
}

const char kPrivetCP1251[] = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in windows-1251
// The same word in UTF-8: six letters of two bytes, so 12 bytes against 6 in windows-1251, where
// CF has to become D0 9F.
const char kPrivet[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

// The expected title shows which source of the encoding won, because a wrong reading of the same
// bytes gives other characters. C3 A9 read as Latin-1, for example, would be two letters in place
// of one.
TEST(FeedTextTest, DecodesByMarkThenDeclarationThenUTF8ThenLatin1) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> charset;
    std::string title;
  };
  // Bytes that break UTF-8 have two outcomes. If the document declared UTF-8, or nothing did, the
  // text is read as Latin-1 and E9 becomes C3 A9. If the HTTP charset said UTF-8, there is no such
  // fallback and the parse ends in an XML error. The last row uses 81, a byte with no character in
  // windows-1252, so a charset that is known but does not fit is an error too, whereas an unknown
  // one is passed over.
  const Case kCases[] = {
      {"windows-1251 declared only in the document",
       rssWithTitle(R"(<?xml version="1.0" encoding="windows-1251"?>)", kPrivetCP1251), std::nullopt,
       kPrivet},
      {"ISO-8859-1 declared only in the document",
       rssWithTitle(R"(<?xml version='1.0' encoding='ISO-8859-1'?>)", "Caf\xE9"), std::nullopt,
       "Caf\xC3\xA9"},
      {"UTF-8 with a byte-order mark",
       "\xEF\xBB\xBF" + rssWithTitle(R"(<?xml version="1.0"?>)", "Caf\xC3\xA9"), std::nullopt, "Caf\xC3\xA9"},
      {"a byte-order mark wins over the declaration",
       "\xEF\xBB\xBF" + rssWithTitle(R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", "Caf\xC3\xA9"),
       std::nullopt, "Caf\xC3\xA9"},
      {"UTF-16 with a byte-order mark",
       "\xFF\xFE" + utf16le(rssWithTitle(R"(<?xml version="1.0" encoding="UTF-16"?>)", "Wide")), std::nullopt,
       "Wide"},
      {"UTF-16 without a mark", utf16le(rssWithTitle(R"(<?xml version="1.0" encoding="UTF-16"?>)", "Wide")),
       std::nullopt, "Wide"},
      {"white space before the declaration",
       "\n\r\n  \t" + rssWithTitle(R"(<?xml version="1.0" encoding="utf-8"?>)", "Spaced"), std::nullopt,
       "Spaced"},
      {"no declaration, valid UTF-8", rssWithTitle("", kPrivet), std::nullopt, kPrivet},
      {"no declaration, not UTF-8: Latin-1", rssWithTitle("", "Caf\xE9"), std::nullopt, "Caf\xC3\xA9"},
      {"declared UTF-8 that is not: Latin-1",
       rssWithTitle(R"(<?xml version="1.0" encoding="UTF-8"?>)", "Caf\xE9"), std::nullopt, "Caf\xC3\xA9"},
      {"an unknown declared encoding: UTF-8",
       rssWithTitle(R"(<?xml version="1.0" encoding="x-no-such-thing"?>)", kPrivet), std::nullopt, kPrivet},
      {"a declared name that is a path is no encoding",
       rssWithTitle(R"(<?xml version="1.0" encoding="../../tmp/x"?>)", kPrivet), std::nullopt, kPrivet},
      {"a wide encoding declared in single-byte text is ignored",
       rssWithTitle(R"(<?xml version="1.0" encoding="UTF-16"?>)", "Narrow"), std::nullopt, "Narrow"},
      {"the HTTP charset wins over the declaration",
       rssWithTitle(R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", kPrivetCP1251), "windows-1251",
       kPrivet},
      {"an HTTP charset in quotes", rssWithTitle("", kPrivetCP1251), "\"windows-1251\"", kPrivet},
      {"an unknown HTTP charset falls back to the document",
       rssWithTitle(R"(<?xml version="1.0" encoding="windows-1251"?>)", kPrivetCP1251), "x-unknown", kPrivet},
      {"HTTP UTF-8 over a document declaring Latin-1",
       rssWithTitle(R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", kPrivet), "UTF-8", kPrivet},
      {"HTTP UTF-8 with invalid bytes is an XML error at the byte",
       rssWithTitle(R"(<?xml version="1.0"?>)", "Caf\xE9"), "utf-8",
       "error: XML error at line 1: not well-formed (invalid token)"},
      {"HTTP charset that cannot decode the bytes", rssWithTitle("", "\x81"), "windows-1252",
       "error: cannot decode the feed: its text is not valid windows-1252"},
  };
  for (const auto& c : kCases) {
    // The rows share one expectation, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titleOf(c.bytes, c.charset), c.title);
  }
}

TEST(FeedTextTest, RewritesTheDeclarationToUTF8) {
  std::string original =
      rssWithTitle(R"(  <?xml version="1.0" encoding = 'windows-1251' standalone="yes"?>)", kPrivetCP1251);
  auto text = feed::detail::decodeFeedText(original, std::nullopt);
  ASSERT_TRUE(text);
  std::string decoded = *text;
  // The two leading spaces are gone, since XML allows a declaration only at the very start. Inside
  // it the encoding name alone is replaced: the spaces around the equals sign, the single quotes
  // and the standalone part stay as they were.
  EXPECT_TRUE(decoded.starts_with(R"(<?xml version="1.0" encoding = 'UTF-8' standalone="yes"?>)")) << decoded;
  EXPECT_NE(decoded.find(kPrivet), std::string::npos);

  // Text that is UTF-8 already is not changed: only the declaration is new.
  std::string declaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
  std::string utf8 = rssWithTitle(declaration, kPrivet);
  auto same = feed::detail::decodeFeedText(utf8, std::nullopt);
  ASSERT_TRUE(same);
  // Cutting the old declaration off leaves the part that must match byte for byte. Here the names
  // differ in letter case alone, utf-8 against UTF-8.
  EXPECT_EQ(*same, R"(<?xml version="1.0" encoding="UTF-8"?>)" + utf8.substr(declaration.size()));
}

// A sink that counts what the decoder hands it.
class CountingSink : public feed::detail::TextSink {
 public:
  // The buffer grows and never shrinks. A later call may move it, so the returned pointer is good
  // until the next call of room. Bytes written there do not count until commit.
  char* room(std::size_t size) override {
    if (buffer_.size() < size) buffer_.resize(size);
    return buffer_.data();
  }
  // The size may be smaller than the room asked for, but not larger. The bytes are copied out, so
  // the same buffer serves the next piece.
  bool commit(std::size_t size) override {
    text.append(buffer_.data(), size);
    ++pieces;
    return true;
  }
  // Goes through room and commit, so text handed over this way is counted as a piece like text
  // written in place.
  bool write(std::string_view piece) override {
    std::memcpy(room(piece.size()), piece.data(), piece.size());
    return commit(piece.size());
  }
  bool ended() const override { return false; }
  std::uint64_t textBytes() const override { return text.size(); }
  // Drops the text but keeps both counters, so the number of restarts can still be read at the end
  // and textBytes counts from the last restart.
  bool restart() override {
    text.clear();
    ++restarts;
    return true;
  }
  std::string text;
  int pieces = 0;
  int restarts = 0;

 private:
  std::string buffer_;
};

// Bytes pushed in pieces give the text they give pushed whole; UTF-8 is read once, straight into
// the sink, and a reading that changes (UTF-8 to Latin-1) starts the sink again once, on the
// bytes pushed so far and no others.
TEST(FeedTextTest, DecodesPiecesAsTheWholeAndReadsAgainOnlyWhatCame) {
  // The items come to about 2.29 million bytes, which the assertion below holds above 2 MiB, so
  // the row with 4093-byte pieces makes more than 500 pushes.
  std::string items;
  for (int i = 0; i < 50000; ++i)
    items += "<item><title>" + std::to_string(i) + kPrivet + "</title></item>\n";
  std::string utf8 = "<?xml version=\"1.0\"?><rss><channel>" + items + "</channel></rss>";
  // E9 followed by "<" cannot be UTF-8, and it stands near the start, so the change of reading
  // comes in the first piece. The Cyrillic titles after it are then read as Latin-1 too, which is
  // why the reference is decoded from these same bytes.
  std::string latin1 =
      "<?xml version=\"1.0\"?><rss><channel><item>Caf\xE9</item>" + items + "</channel></rss>";
  ASSERT_GT(utf8.size(), std::size_t{2} << 20);
  struct Case {
    const char* name;
    const std::string* bytes;
    std::size_t piece;
    int restarts;
  };
  // 4093 is odd, so the piece boundaries drift against the text and can cut a two-byte letter in
  // half. 65537 is one byte more than 64 KiB.
  const Case kCases[] = {
      {"UTF-8 whole", &utf8, utf8.size(), 0},
      {"UTF-8 in odd pieces", &utf8, 4093, 0},
      {"Latin-1 whole", &latin1, latin1.size(), 1},
      {"Latin-1 in pieces", &latin1, 65537, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto whole = feed::detail::decodeFeedText(*c.bytes, std::nullopt);
    ASSERT_TRUE(whole);
    CountingSink sink;
    std::size_t pushed = 0;
    // The replay offers every byte; the decoder must read again only those pushed so far.
    feed::detail::FeedDecoder decoder(
        sink, std::nullopt,
        [&](const std::function<bool(std::string_view)>& piece) { return piece(*c.bytes), true; });
    // The view is clipped at the end of the text, so the last piece may be shorter and the count
    // lands exactly on the size. A row whose piece is the full size makes one pass.
    while (pushed < c.bytes->size()) {
      std::string_view piece = std::string_view(*c.bytes).substr(pushed, c.piece);
      pushed += piece.size();
      ASSERT_TRUE(decoder.push(piece));
    }
    foundation::ErrorRef error;
    ASSERT_TRUE(decoder.finish(error));
    // This also catches a replay that reads too far: bytes taken from it before they were pushed
    // would come again with the later pushes, and the text would be longer than the reference.
    EXPECT_EQ(sink.text, *whole);
    EXPECT_EQ(sink.restarts, c.restarts);
  }
}

// Every title of a feed in document order.
std::vector<std::string> titlesOf(std::string_view bytes, std::optional<std::string> charset = std::nullopt) {
  auto r = parseBytes(bytes, std::move(charset));
  std::vector<std::string> titles;
  for (const auto& item : r->items)
    titles.push_back(item->title.value_or(""));
  if (r->error) titles.push_back("error: " + r->errorText());
  return titles;
}

// Text in other character sets is converted in pieces of 64 KiB: long feeds whose characters
// straddle the pieces read the same as short ones, in every way the character set is found.
TEST(FeedTextTest, ConvertsLongTextInPiecesWithoutChangingIt) {
  std::string cp1251Items, latin1Items, utf16Items;
  std::vector<std::string> cyrillic, accented;
  // Numbers of one to four digits change the item lengths, so characters meet the piece boundaries
  // at varied offsets. The windows-1251 items make about 116,000 bytes and the Latin-1 ones about
  // 110,000, both past one piece of 64 KiB.
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    cp1251Items += "<item><title>" + n + kPrivetCP1251 + "</title></item>\n";
    cyrillic.push_back(n + kPrivet);
    latin1Items += "<item><title>" + n + "caf\xE9</title></item>\n";
    accented.push_back(n + "caf\xC3\xA9");
    utf16Items += "<item><title>" + n + "</title></item>\n";
  }
  std::vector<std::string> numbers;
  for (int i = 0; i < 3000; ++i)
    numbers.push_back(std::to_string(i));
  auto rss = [](std::string_view declaration, const std::string& items) {
    return std::string(declaration) + "<rss><channel>" + items + "</channel></rss>";
  };
  // 200 KiB of spaces fill more than three pieces, so the declaration is not in the first one.
  std::string spaces(200 * 1024, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> charset;
    // Points at one of the lists built above, which several rows share.
    const std::vector<std::string>* titles;
  };
  const Case kCases[] = {
      {"declared", rss(R"(<?xml version="1.0" encoding="windows-1251"?>)", cp1251Items), std::nullopt,
       &cyrillic},
      {"HTTP charset", rss("", cp1251Items), "windows-1251", &cyrillic},
      {"HTTP Latin-1", rss("", latin1Items), "ISO-8859-1", &accented},
      {"Latin-1 fallback", rss(R"(<?xml version="1.0"?>)", latin1Items), std::nullopt, &accented},
      {"white space before the declaration",
       spaces + rss(R"(<?xml version="1.0" encoding="windows-1251"?>)", cp1251Items), std::nullopt,
       &cyrillic},
      {"UTF-16 with a mark",
       "\xFF\xFE" + utf16le(rss(R"(<?xml version="1.0" encoding="UTF-16"?>)", utf16Items)), std::nullopt,
       &numbers},
      {"UTF-16 by the HTTP charset", utf16le(rss(R"(<?xml version="1.0"?>)", utf16Items)), "UTF-16LE",
       &numbers},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titlesOf(c.bytes, c.charset), *c.titles);
  }
}

TEST(FeedTextTest, ChecksUTF8Strictly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The refused rows are near misses. C0 AF and E0 80 AF would both spell the slash, 2F, in too
  // many bytes; ED A0 80 would be U+D800; F4 90 80 80 would be U+110000, one past the last code
  // point. In the last row the lead byte C3 is byte 31, so the text stops one short of two full
  // blocks.
  const Case kCases[] = {
      {"plain ascii text that is long enough to use the fast path", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\xA8", true},
      {"\xF0\x9F\x8E\x99", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xC3", false},      // cut
      {"\x80", false},
      // Past the sixteen-byte blocks, in the middle of one and at its end.
      {"0123456789abcdef\xC3\xA9 and more ASCII text to fill a block \xE2\x82\xAC.", true},
      {"0123456789abcdef0123\xC3\xA9 and more ASCII text to fill a block\xFF", false},
      {"0123456789abcdef0123456789abcd\xC3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(feed::detail::isWellFormedUTF8(c.bytes), c.valid);
    // The copying check gives the same verdict, and a faithful copy of valid text.
    std::string copy(c.bytes.size(), '\0');
    EXPECT_EQ(feed::detail::copyCheckedUTF8(c.bytes, copy.data()), c.valid);
    if (c.valid) {
      EXPECT_EQ(copy, c.bytes);
    }
  }
}

}  // namespace

// The whole text in one buffer that turns out too small grows and keeps what came before: the
// items read as they read in chunks, and only the final call parses.
TEST(FeedTextTest, AWholeTextLongerThanItsBufferReadsAsInChunks) {
  std::string text = "<rss><channel>";
  for (int i = 0; i < 20000; ++i)
    text += "<item><title>" + std::to_string(i) + kPrivet + "</title></item>\n";
  text += "</channel></rss>";
  // Reads the same text in pieces of the given size. A wholeBytes of 0 means chunked parsing;
  // another value is the size of the first buffer for the whole text.
  auto read = [&](std::size_t wholeBytes, std::size_t piece) {
    std::vector<std::string> titles;
    feed::detail::FeedReader::Callbacks callbacks;
    callbacks.item = [&](const feed::FeedItemRef& item) { titles.push_back(item->title.value_or("")); };
    feed::detail::FeedReader reader(feed::FeedParseType::full,
                                    foundation::URL::URLWithString("https://example.com/feed.xml"),
                                    std::move(callbacks));
    // Chosen before begin, ahead of the first write.
    if (wholeBytes) reader.collectWhole(wholeBytes);
    reader.begin();
    for (std::size_t at = 0; at < text.size(); at += piece) {
      EXPECT_TRUE(reader.write(std::string_view(text).substr(at, piece)));
      // Whole: nothing is parsed before the end.
      if (wholeBytes) {
        EXPECT_TRUE(titles.empty());
      }
    }
    foundation::ErrorRef error;
    EXPECT_EQ(reader.end(error), feed::detail::FeedReader::Outcome::finished)
        << error->localizedDescription();
    return titles;
  };
  // The chunked reading is the reference. Its count is asserted first, so that two empty lists
  // cannot pass as equal.
  auto chunks = read(0, 70000);
  ASSERT_EQ(chunks.size(), 20000u);
  struct Case {
    const char* name;
    std::size_t wholeBytes;
    std::size_t piece;
  };
  // The text is about 909,000 bytes: 13 writes of 70000, or a single write for the last row, whose
  // piece of 1,048,576 is larger than the text. That one write must grow a buffer of 16 bytes to
  // hold it, while the row with 4096 makes the buffer grow on the way.
  const Case kCases[] = {
      {"room for it all", text.size(), 70000},
      {"a tiny first buffer, small pieces", 16, 4096},
      {"a tiny first buffer, pieces larger than it", 16, 1 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.wholeBytes, c.piece), chunks);
  }
}
