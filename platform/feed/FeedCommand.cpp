/*
 * Prints the items of one feed as JSON lines, reading the feed either from a local file or through
 * the parser's own URL loading. In both cases a PrintingDelegate is attached before parsing
 * starts; it writes each item as it arrives and keeps the error, which is examined only once the
 * parse call has returned. Items therefore stay on standard output even when the feed fails
 * further on. The exit status is 0 for success or help, 1 for a failure and 2 for a wrong argument
 * count.
 */
#include "feed/FeedCommand.h"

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

// A missing value becomes a bare null, which keeps it distinct from an empty string.
void appendOptional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    foundation::JSONSerialization::appendQuotedString(out, *text);
  } else {
    out += "null";
  }
}

// {"title": ..., "date": ..., "enclosures": [...]} on one line.
std::string itemLine(const FeedItem& item) {
  std::string line = "{\"title\": ";
  appendOptional(line, item.title);
  line += ", \"date\": ";
  // The explicit optional gives both branches of the conditional one type; a plain string and
  // nullopt have none in common.
  appendOptional(line, item.date ? std::optional<std::string>(item.date->iso8601()) : std::nullopt);
  line += ", \"enclosures\": ";
  // No enclosure list prints null, while an empty list prints [].
  if (!item.enclosures) {
    line += "null";
  } else {
    line += '[';
    bool first = true;
    for (const auto& enclosure : *item.enclosures) {
      if (!first) line += ", ";
      first = false;
      line += "{\"url\": ";
      appendOptional(line, enclosure->stringForKey("url"));
      if (auto type = enclosure->stringForKey("type")) {
        line += ", \"type\": ";
        foundation::JSONSerialization::appendQuotedString(line, *type);
      }
      line += ", \"length\": ";
      auto length = enclosure->objectForKey("length");
      // A length that is absent or has no integer value prints as 0, so the field is a number in
      // either case.
      line += std::to_string(length ? length->integerValue().value_or(0) : 0);
      line += '}';
    }
    line += ']';
  }
  line += "}\n";
  return line;
}

class PrintingDelegate : public FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(FeedParser&, const FeedItemRef& item) override {
    std::string line = itemLine(*item);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void feedParserDidFailWithError(FeedParser&, const foundation::ErrorRef& error) override { error_ = error; }
  const foundation::ErrorRef& error() const { return error_; }

 private:
  foundation::ErrorRef error_;
};

void printUsage(std::FILE* to) {
  std::fputs(
      "usage: tidewell parse-feed FILE|URL\n"
      "Parses an RSS or Atom feed from a file or an http(s) URL and prints one JSON object per item.\n",
      to);
}

// Reads at most maxBytes + 1 bytes, so that a device or a pipe without end cannot fill the memory;
// the parser refuses what is over the limit.
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  // The deleter closes the file on every return path and is not run for a null pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "cannot read " + path + ": " + std::strerror(errno);
  char chunk[1 << 16];
  // The size is tested before each chunk of up to 65536 bytes, so an oversized file ends above
  // maxBytes, which is what lets the parser notice it.
  while (bytes.size() <= maxBytes) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    // A count of zero means end of file or a read error; ferror tells them apart after the loop.
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  if (std::ferror(file.get())) return "cannot read " + path + ": " + std::strerror(errno);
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
    printUsage(stdout);
    return 0;
  }
  if (argc != 2) {
    printUsage(stderr);
    return 2;
  }
  std::string argument = argv[1];
  auto delegate = std::make_shared<PrintingDelegate>();
  std::shared_ptr<FeedParser> parser;

  std::error_code ec;
  // An existing file wins over reading the argument as a URL. With the error code, a failed lookup
  // counts as not existing instead of throwing.
  bool isFile = std::filesystem::exists(argument, ec);
  auto url = isFile ? nullptr : foundation::URL::URLWithString(argument);
  // A mistyped file name has no scheme, so it takes the file branch and is reported as unreadable
  // there.
  if (url && !url->scheme().empty()) {
    parser = FeedParser::create(*url);
    parser->setDelegate(delegate);
    parser->parse();
  } else {
    // Opening a directory for reading can succeed on some systems, hence the test up front.
    if (std::filesystem::is_directory(argument, ec))
      return reportFailure("cannot read " + argument + ": a directory");
    std::string bytes;
    if (auto failure = readFile(argument, FeedLoadLimits().maxBytes, bytes)) return reportFailure(*failure);
    parser = std::make_shared<FeedParser>(foundation::URL::fileURLWithPath(
        std::filesystem::absolute(argument, ec).lexically_normal().string()));
    parser->setDelegate(delegate);
    parser->parseData(bytes);
  }
  parser->setDelegate({});
  std::fflush(stdout);
  if (delegate->error()) return reportFailure(delegate->error()->localizedDescription());
  return 0;
}

}  // namespace feed
