// The OPML reader over raw bytes. The verdict is the same on every call; a file read has at most
// the outline bound of distinct http(s) feeds with clean names (valid UTF-8, no controls, white
// space single and trimmed), and writing it out and reading that again gives the same outlines
// and, written again, the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "feed/OPML.h"
#include "foundation/Text.h"
#include "foundation/URL.h"

namespace {

void checkName(std::string_view name) {
  if (!foundation::isValidUTF8(name)) std::abort();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  if (name.find("  ") != std::string_view::npos) std::abort();
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

void checkWebURL(std::string_view text) {
  auto url = foundation::URL::URLWithString(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) std::abort();
}

void check(const std::vector<feed::OPMLOutline>& outlines) {
  if (outlines.size() > feed::kMaxOPMLOutlines) std::abort();
  std::vector<foundation::URLRef> urls;
  for (const auto& outline : outlines) {
    checkWebURL(outline.feedURL);
    if (outline.htmlURL) checkWebURL(*outline.htmlURL);
    checkName(outline.title);
    checkName(outline.text);
    if (outline.title.empty() != outline.text.empty()) std::abort();
    auto url = foundation::URL::URLWithString(outline.feedURL);
    for (const auto& other : urls) {
      if (other->isEqual(*url)) std::abort();
    }
    urls.push_back(url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = feed::readOPML(bytes);
  auto second = feed::readOPML(bytes);
  if (first.ok() != second.ok()) std::abort();
  if (!first) {
    if (!first.error() || first.error()->localizedDescription().empty()) std::abort();
    if (second.error()->localizedDescription() != first.error()->localizedDescription()) std::abort();
    return 0;
  }
  if (*first != *second) std::abort();
  check(*first);
  std::string written = feed::writeOPML(*first, "fuzz");
  if (written.size() > feed::kMaxOPMLBytes) return 0;
  auto again = feed::readOPML(written);
  if (!again || *again != *first) std::abort();
  if (feed::writeOPML(*again, "fuzz") != written) std::abort();
  return 0;
}
