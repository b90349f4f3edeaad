// The feed parser over raw bytes: the first byte picks the charset the transport declares. The
// parse ends with exactly one of finished or failed, every title is valid UTF-8, every enclosure
// has an address (perhaps empty: an empty first address stands, so that it leaves the item without
// media), and a second parse of the same bytes delivers the same items.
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
  }
  void feedParserDidFinish(feed::FeedParser&) override { ++ends; }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef&) override { ++ends; }
};

std::vector<std::string> run(std::string_view bytes, std::optional<std::string> charset) {
  static auto url = foundation::URL::URLWithString("https://fuzz.invalid/feed.xml");
  auto parser = feed::FeedParser::create(*url);
  auto recorder = std::make_shared<Recorder>();
  parser->setDelegate(recorder);
  parser->parseData(bytes, std::move(charset));
  if (recorder->ends != 1) std::abort();
  return recorder->items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kCharsets[] = {nullptr,  "utf-8",     "iso-8859-1", "windows-1251",
                                    "UTF-16", "shift_jis", "bogus"};
  const char* charset = kCharsets[data[0] % (sizeof kCharsets / sizeof *kCharsets)];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> declared = charset ? std::optional<std::string>(charset) : std::nullopt;
  if (run(bytes, declared) != run(bytes, declared)) std::abort();
  return 0;
}
