#include "feed/FeedCommand.h"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "feed/FeedParser.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Text.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace feed {
namespace {

// Whether no byte of text is marked in `escaped`, sixteen bytes at a time where SSE2 has it.
bool nothingToEscape(std::string_view text, const std::array<bool, 256>& escaped) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0, n = text.size();
#if defined(__SSE2__)
  // A control (below 0x20, as a signed byte from 0 to 0x1F), the quote, the backslash, DEL, 0xC2.
  for (; n - i >= 16; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i control =
        _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
    __m128i marked = _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))),
                                  _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')),
                                                            _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC2)))));
    if (_mm_movemask_epi8(marked)) return false;
  }
#endif
  for (; i < n; ++i)
    if (escaped[p[i]]) return false;
  return true;
}

// A JSON string with the C1 controls (U+0080..U+009F, which an 8-bit terminal acts on) escaped
// as well as the C0 ones.
void appendQuoted(std::string& out, std::string_view text) {
  // Most titles and addresses hold nothing to escape (no control, quote, backslash, DEL or C1
  // lead byte): they are copied whole.
  static constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c)
      table[c] = true;
    table['"'] = table['\\'] = table[0x7F] = table[0xC2] = true;
    return table;
  }();
  if (nothingToEscape(text, kEscaped)) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  std::size_t start = out.size();
  foundation::JSONSerialization::appendQuotedString(out, text);
  if (out.find('\xC2', start) == std::string::npos) return;
  std::string quoted = out.substr(start);
  out.resize(start);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    auto next = i + 1 < quoted.size() ? static_cast<unsigned char>(quoted[i + 1]) : 0u;
    if (static_cast<unsigned char>(quoted[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
      out += escaped;
      ++i;
    } else {
      out += quoted[i];
    }
  }
}

template <class Text>
void appendOptional(std::string& out, const Text& text) {
  if (text) {
    appendQuoted(out, *text);
  } else {
    out += "null";
  }
}

// {"title":...,"date":...,"enclosures":[...]} on one line, compact as the other commands print
// their JSON, appended to `line`.
void appendItemLine(std::string& line, const FeedItem& item) {
  line += "{\"title\":";
  appendOptional(line, item.title);
  line += ",\"date\":";
  if (item.date) {
    // Digits, '-', ':', 'T', '.' and 'Z': nothing to escape.
    line += '"';
    item.date->appendISO8601(line);
    line += '"';
  } else {
    line += "null";
  }
  line += ",\"enclosures\":";
  if (!item.enclosures) {
    line += "null";
  } else {
    line += '[';
    bool first = true;
    for (const auto& enclosure : *item.enclosures) {
      if (!first) line += ',';
      first = false;
      // The record's own members, not copies of them.
      auto member = [&enclosure](std::string_view key) -> const foundation::Value* {
        if (const auto* members = enclosure->members())
          for (const auto& [name, value] : *members)
            if (name == key) return value.get();
        return nullptr;
      };
      auto text = [&member](std::string_view key) -> const std::string* {
        const foundation::Value* value = member(key);
        return value ? value->stringValue() : nullptr;
      };
      line += "{\"url\":";
      appendOptional(line, text("url"));
      if (const std::string* type = text("type")) {
        line += ",\"type\":";
        appendQuoted(line, *type);
      }
      line += ",\"length\":";
      const foundation::Value* length = member("length");
      line += std::to_string(length ? length->integerValue().value_or(0) : 0);
      line += '}';
    }
    line += ']';
  }
  line += "}\n";
}

// Lines go out in blocks of about 64 KiB, or one by one to a terminal.
class PrintingDelegate : public FeedParserDelegate {
 public:
  PrintingDelegate() : eachLine_(::isatty(STDOUT_FILENO) == 1) {}
  void feedParserDidParseFeedItem(FeedParser&, const FeedItemRef& item) override {
    appendItemLine(pending_, *item);
    if (eachLine_ || pending_.size() >= 64 * 1024) flush();
  }
  void feedParserDidFailWithError(FeedParser&, const foundation::ErrorRef& error) override { error_ = error; }
  const foundation::ErrorRef& error() const { return error_; }
  void flush() {
    std::fwrite(pending_.data(), 1, pending_.size(), stdout);
    pending_.clear();
  }

 private:
  bool eachLine_;
  std::string pending_;
  foundation::ErrorRef error_;
};

void printUsage() {
  std::fputs(
      "Usage: tidewell parse-feed FILE|URL|-\n"
      "\n"
      "Parses an RSS or Atom feed from a file, an http(s) URL or standard input (-) and prints one\n"
      "JSON object per item, in document order:\n"
      "  {\"title\": s|null, \"date\": s|null, \"enclosures\": [ENCLOSURE...]|null}\n"
      "ENCLOSURE is {\"url\": s, \"type\": s, \"length\": n}, \"type\" only when the feed gives one;\n"
      "\"date\" is in UTC (YYYY-MM-DDTHH:MM:SSZ). A failed parse prints the items read before the\n"
      "failure, then the reason on standard error.\n"
      "Exit status: 0 parsed, 1 the feed could not be read or parsed, 2 usage error.\n",
      stdout);
}

int usageError(const char* message) {
  std::fprintf(stderr, "tidewell parse-feed: %s\nTry 'tidewell parse-feed --help'.\n", message);
  return 2;
}

// Reads at most maxBytes + 1 bytes, so that a device or a pipe without end cannot fill the memory;
// the parser refuses what is over the limit.
std::optional<std::string> readStream(std::FILE* file, const std::string& name, std::size_t maxBytes,
                                      std::string& bytes) {
  char chunk[1 << 16];
  while (bytes.size() <= maxBytes) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  if (std::ferror(file)) return "cannot read " + name + ": " + std::strerror(errno);
  return std::nullopt;
}

int reportFailure(const std::string& reason) {
  // Items already printed must come out before the reason when both streams share a terminal.
  std::fflush(stdout);
  std::string line = "tidewell parse-feed: " + foundation::escapeForLog(reason, 4096) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int runParseFeedCommand(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    printUsage();
    return 0;
  }
  if (argc < 2) return usageError("a FILE, URL or - is needed");
  if (argc > 2) return usageError("only one FILE, URL or - is taken");
  std::string argument = argv[1];
  auto delegate = std::make_shared<PrintingDelegate>();
  std::shared_ptr<FeedParser> parser;

  std::error_code ec;
  bool isFile = argument == "-" || std::filesystem::exists(argument, ec);
  auto url = isFile ? nullptr : foundation::URL::URLWithString(argument);
  if (url && !url->scheme().empty()) {
    parser = FeedParser::create(*url);
    parser->setDelegate(delegate);
    parser->parse();
  } else {
    // Standard input has no address; the working directory stands for it.
    std::string path = argument == "-" ? std::filesystem::current_path(ec).string() : argument;
    parser = std::make_shared<FeedParser>(
        foundation::URL::fileURLWithPath(std::filesystem::absolute(path, ec).lexically_normal().string()));
    parser->setDelegate(delegate);
    if (argument == "-") {
      std::string bytes;
      if (auto failure = readStream(stdin, "standard input", FeedLoadLimits().maxBytes, bytes))
        return reportFailure(*failure);
      parser->parseData(bytes);
    } else {
      // A file goes straight from its mapping (or, for a pipe, its pieces) to the reader.
      parser->parseFile(argument);
    }
  }
  parser->setDelegate({});
  delegate->flush();
  std::fflush(stdout);
  if (delegate->error()) return reportFailure(delegate->error()->localizedDescription());
  return 0;
}

}  // namespace feed
