#include "MediaURLIndex.h"

#include <optional>

namespace {

// Each part with its length (or a mark for an absent part) in front, so that no two different
// lists of parts make the same text.
void appendPart(std::string& key, const std::optional<std::string>& part) {
  if (!part) {
    key += "-;";
    return;
  }
  key += std::to_string(part->size());
  key += ':';
  key += *part;
}

}  // namespace

std::string MediaURLIndex::keyForURL(const foundation::URL& url) {
  // The parts URL::isEqual compares; the scheme and the host are kept lower-cased by the parser,
  // and the port as a number.
  std::string key;
  appendPart(key, url.scheme());
  key += url.hasAuthority() ? 'a' : 'n';
  appendPart(key, url.user());
  appendPart(key, url.password());
  appendPart(key, url.host());
  appendPart(key, url.port() ? std::optional<std::string>(std::to_string(*url.port())) : std::nullopt);
  appendPart(key, url.percentEncodedPath());
  appendPart(key, url.query());
  appendPart(key, url.fragment());
  return key;
}

void MediaURLIndex::addRow(const foundation::URL& mediaURL, std::size_t row) {
  rows_[keyForURL(mediaURL)].push_back(row);
}

const std::vector<std::size_t>& MediaURLIndex::rowsForURL(const foundation::URL& mediaURL) const {
  static const std::vector<std::size_t> kNone;
  auto it = rows_.find(keyForURL(mediaURL));
  return it == rows_.end() ? kNone : it->second;
}
