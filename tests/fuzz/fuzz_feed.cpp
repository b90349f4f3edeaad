// The feed parser over raw bytes: the first byte picks the charset the transport declares. The
// parse ends with exactly one of finished or failed, every title is valid UTF-8, every enclosure
// has an address (perhaps empty: an empty first address stands, so that it leaves the item without
// media), and a second parse of the same bytes delivers the same items. When the parse gives its
// item framing, each item with a span, read alone (the bytes before the first item, its own, the
// closing tags), is delivered again alike and alone.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "feed/FeedParser.h"
#include "feed/FeedParserDelegate.h"
#include "foundation/Text.h"

namespace {

struct Recorder : feed::FeedParserDelegate {
  std::vector<std::string> items;
  std::vector<feed::FeedItemSpan> spans;
  int ends = 0;
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    std::string line = item->title.value_or("<none>") + "|" +
                       (item->date ? std::to_string(item->date->millisecondsSince1970()) : "-");
    if (item->title && !foundation::isValidUTF8(*item->title)) std::abort();
    if (item->enclosures) {
      if (item->enclosures->empty()) std::abort();
      for (const auto& enclosure : *item->enclosures) {
        auto url = enclosure->stringForKey("url");
        if (!url) std::abort();
        line += "|" + *url;
      }
    }
    items.push_back(line);
    spans.push_back(item->span);
  }
  void feedParserDidFinish(feed::FeedParser&) override { ++ends; }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef&) override { ++ends; }
};

struct Run {
  std::vector<std::string> items;
  std::vector<feed::FeedItemSpan> spans;
  std::optional<feed::FeedItemFraming> framing;
};

Run run(std::string_view bytes, const std::optional<std::string>& charset) {
  static auto url = foundation::URL::URLWithString("https://fuzz.invalid/feed.xml");
  auto parser = feed::FeedParser::create(*url);
  auto recorder = std::make_shared<Recorder>();
  parser->setDelegate(recorder);
  parser->parseData(bytes, charset);
  if (recorder->ends != 1) std::abort();
  return {recorder->items, recorder->spans, parser->itemFraming()};
}

void checkItemsAlone(std::string_view bytes, const std::optional<std::string>& charset, const Run& whole) {
  if (!whole.framing) return;
  const auto& framing = *whole.framing;
  if (framing.prefixBytes > bytes.size()) std::abort();
  for (std::size_t i = 0; i < whole.spans.size(); ++i) {
    const auto& span = whole.spans[i];
    if (span.length == 0) continue;
    auto begin = feed::bytesOffsetOfText(framing, span.offset, bytes);
    auto end = feed::bytesOffsetOfText(framing, span.offset + span.length, bytes);
    if (!begin || !end || *begin < framing.prefixBytes || *end <= *begin || bytes[*begin] != '<' ||
        bytes[*end - 1] != '>')
      std::abort();
    std::string alone = std::string(bytes.substr(0, framing.prefixBytes)) +
                        std::string(bytes.substr(*begin, *end - *begin)) + framing.closingTags;
    auto again = run(alone, charset);
    if (again.items.size() != 1 || again.items[0] != whole.items[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kCharsets[] = {nullptr,  "utf-8",     "iso-8859-1", "windows-1251",
                                    "UTF-16", "shift_jis", "bogus"};
  const char* charset = kCharsets[data[0] % (sizeof kCharsets / sizeof *kCharsets)];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> declared = charset ? std::optional<std::string>(charset) : std::nullopt;
  Run first = run(bytes, declared);
  if (first.items != run(bytes, declared).items) std::abort();
  checkItemsAlone(bytes, declared, first);
  return 0;
}
