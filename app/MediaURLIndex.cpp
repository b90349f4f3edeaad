#include "MediaURLIndex.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace {

void appendNumber(std::string& key, std::size_t number) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  key.append(digits, end);
}

// Each part with its length (or a mark for an absent part) in front, so that no two different
// lists of parts make the same text.
void appendPart(std::string& key, const std::string* part) {
  if (!part) {
    key += "-;";
    return;
  }
  appendNumber(key, part->size());
  key += ':';
  key += *part;
}

void appendPart(std::string& key, const std::optional<std::string>& part) {
  appendPart(key, part ? &*part : nullptr);
}

// The parts URL::isEqual compares; the scheme and the host are kept lower-cased by the parser,
// and the port as a number.
void writeKey(std::string& key, const foundation::URL& url) {
  key.clear();
  appendPart(key, &url.scheme());
  key += url.hasAuthority() ? 'a' : 'n';
  appendPart(key, &url.user());
  appendPart(key, &url.password());
  appendPart(key, &url.host());
  if (url.port()) {
    std::string port = std::to_string(*url.port());
    appendPart(key, &port);
  } else {
    appendPart(key, nullptr);
  }
  appendPart(key, &url.percentEncodedPath());
  appendPart(key, url.query());
  appendPart(key, url.fragment());
}

constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

std::string MediaURLIndex::keyForURL(const foundation::URL& url) {
  std::string key;
  writeKey(key, url);
  return key;
}

void MediaURLIndex::writeKeyForURL(const foundation::URL& url, std::string& key) {
  writeKey(key, url);
}

std::string_view MediaURLIndex::keep(std::string_view key) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < key.size()) {
    blockSize_ = std::max(kBlockSize, key.size());
    blocks_.push_back(std::make_unique<char[]>(blockSize_));
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::memcpy(at, key.data(), key.size());
  blockUsed_ += key.size();
  return {at, key.size()};
}

MediaURLIndex::KeyRef MediaURLIndex::addRow(const foundation::URL& mediaURL, std::size_t row) {
  writeKey(scratch_, mediaURL);
  auto it = rows_.find(std::string_view(scratch_));
  // The nodes of an unordered map stay where they are until they are erased.
  if (it == rows_.end()) return &rows_.emplace(keep(scratch_), Rows{row, {}}).first->first;
  it->second.more.push_back(row);
  return &it->first;
}

std::vector<std::size_t> MediaURLIndex::rowsForURL(const foundation::URL& mediaURL) const {
  writeKey(scratch_, mediaURL);
  return rowsForKey(scratch_);
}

std::vector<std::size_t> MediaURLIndex::rowsForKey(std::string_view key) const {
  auto it = rows_.find(key);
  if (it == rows_.end()) return {};
  std::vector<std::size_t> rows;
  rows.reserve(1 + it->second.more.size());
  rows.push_back(it->second.first);
  rows.insert(rows.end(), it->second.more.begin(), it->second.more.end());
  return rows;
}

void MediaURLIndex::clear() {
  rows_.clear();
  blocks_.clear();
  blockUsed_ = blockSize_ = 0;
}
