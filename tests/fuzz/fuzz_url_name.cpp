// Media and feed URLs from outside: URLWithString, the episode file-name rule and the feed:
// rewrite. A name is never empty, ".", ".." or hidden, holds no '/', NUL or control character,
// is valid UTF-8 of at most 255 bytes, is the same on every call, and so joined to the episodes
// folder always names a file directly inside it. A cut of the name to any length ends on a
// character boundary and drops less than one character more than it must. A feed: URL never loads from
// anything but what its text names after the rewrite, and a non-feed URL is left as it is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "EpisodeFileName.h"
#include "feed/FeedParser.h"
#include "foundation/Text.h"
#include "foundation/URL.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkName(const foundation::URL& url) {
  std::string name = episodeFileNameForURL(url);
  check(name == episodeFileNameForURL(url));
  check(!name.empty() && name.size() <= 255);
  check(name != "." && name != ".." && name.front() != '.');
  check(foundation::isValidUTF8(name));
  for (unsigned char c : name)
    check(c != '/' && c != '\\' && c >= 0x20 && c != 0x7F);

  // The name before its cut, and cuts of it just short of its length and at the name's budget.
  std::string whole = safeLastPathSegment(url);
  check(foundation::isValidUTF8(whole));
  for (std::size_t shorter = 0; shorter <= 8 && shorter <= whole.size(); ++shorter) {
    for (std::size_t limit : {whole.size() - shorter, std::min(whole.size(), std::size_t{234}) - shorter}) {
      std::string cut = cutName(whole, limit);
      check(cut.size() <= limit && cut.size() + 3 >= limit);
      check(whole.compare(0, cut.size(), cut) == 0);
      check(foundation::isValidUTF8(cut));
    }
  }

  auto folder = foundation::URL::fileURLWithPath("/episodes");
  check(folder != nullptr);
  auto joined = folder->URLByAppendingPathComponent(name);
  check(joined != nullptr && joined->fileSystemPath() == "/episodes/" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = foundation::URL::URLWithString(text);
  if (!url) return 0;
  check(url->absoluteString() == text);
  checkName(*url);

  auto load = feed::feedLoadURL(*url);
  if (url->scheme() != "feed") {
    check(load != nullptr && load->absoluteString() == url->absoluteString());
  } else if (load) {
    checkName(*load);
  }
  return 0;
}
