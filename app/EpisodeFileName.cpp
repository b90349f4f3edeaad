#include "EpisodeFileName.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/Digest.h"
#include "foundation/FileAttributes.h"
#include "foundation/Text.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A short extension of letters and digits, kept at the end of the name.
bool isExtensionAt(const std::string& name, std::size_t at) {
  if (at == std::string::npos || at == 0 || name.size() - at < 2 || name.size() - at > 16) return false;
  for (std::size_t i = at + 1; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string safeLastPathSegment(const foundation::URL& mediaURL) {
  // The last segment of the path as written (trailing slashes ignored), then decoded.
  std::string_view path = mediaURL.percentEncodedPath();
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // URLWithString admits only well-formed escapes, so decoding cannot fail here.
  std::string decoded = foundation::percentDecode(segment).value_or(std::string(segment));

  // Characters that would change the path or reach a terminal become '_'; bytes that are not
  // UTF-8 stay percent-encoded.
  std::string name;
  for (std::size_t i = 0; i < decoded.size();) {
    std::uint32_t cp = 0;
    std::size_t length = foundation::utf8SequenceLength(decoded, i, &cp);
    if (length == 0) {
      static const char* kHex = "0123456789ABCDEF";
      auto byte = static_cast<unsigned char>(decoded[i]);
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
      i += 1;
      continue;
    }
    if (cp == '/' || cp == '\\' || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
      name += '_';
    else
      name.append(decoded, i, length);
    i += length;
  }
  if (name.empty() || name == "." || name == "..") name = "_";
  if (name.front() == '.') name.front() = '_';
  return name;
}

namespace {

constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kMaxNameBytes = 255;

// An episode's file name without its hash: the stem, cut to leave room for the hash, and the
// extension; the name is stem + "-" + hash + extension.
struct NameWithoutHash {
  std::string stem;
  std::string extension;
};

NameWithoutHash nameWithoutHashForURL(const foundation::URL& mediaURL) {
  NameWithoutHash parts{safeLastPathSegment(mediaURL), {}};
  std::size_t dot = parts.stem.rfind('.');
  if (isExtensionAt(parts.stem, dot)) {
    parts.extension = parts.stem.substr(dot);
    parts.stem.resize(dot);
  }
  parts.stem = cutName(parts.stem, kMaxNameBytes - (1 + kHashDigits) - parts.extension.size());
  return parts;
}

}  // namespace

std::string episodeFileNameForURL(const foundation::URL& mediaURL) {
  NameWithoutHash parts = nameWithoutHashForURL(mediaURL);
  return parts.stem + "-" + foundation::sha256Hex(mediaURL.absoluteString(), kHashDigits) + parts.extension;
}

std::string cutName(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // An escape of a byte that is not UTF-8 is one unit; a '%' that is not followed by two hex
    // digits is a literal character of its own.
    std::size_t step = 0;
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]))
      step = 3;
    else
      step = foundation::utf8SequenceLength(text, i);
    if (step == 0) step = 1;
    if (i + step > maxBytes) break;
    i += step;
    end = i;
  }
  return text.substr(0, end);
}

bool isEpisodeFileAtPath(const std::string& path, const foundation::URL& mediaURL) {
  if (!foundation::isRegularFileAtPath(path)) return false;
  auto origin = foundation::extendedAttributeAtPath(path, kOriginURLAttribute);
  return !origin || *origin == mediaURL.absoluteString();
}

EpisodeFolderListing::EpisodeFolderListing(foundation::URLRef directory) : directory_(std::move(directory)) {
  if (!directory_) return;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_->fileSystemPath(), error);
  if (error) return;
  std::unordered_set<std::string> names;
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) return;
    names.insert(entries->path().filename().native());
  }
  if (error) return;
  // Each name also without each run of "-" and 16 hex digits that may be its hash.
  for (const std::string& name : names)
    for (std::size_t dash = name.find('-'); dash != std::string::npos; dash = name.find('-', dash + 1)) {
      if (name.size() - dash < 1 + kHashDigits) break;
      if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash + 1),
                      name.begin() + static_cast<std::ptrdiff_t>(dash + 1 + kHashDigits), isHexDigit))
        namesWithoutHash_.insert(name.substr(0, dash) + name.substr(dash + 1 + kHashDigits));
    }
  names_ = std::move(names);
}

bool EpisodeFolderListing::holdsEpisodeOf(const foundation::URL& mediaURL) const {
  if (!directory_) return false;
  if (names_) {
    // An empty folder holds no episode: no name needs making. Nor does a URL whose name without
    // the hash matches no listed name; that much of the name costs a fraction of the hash.
    if (names_->empty()) return false;
    NameWithoutHash parts = nameWithoutHashForURL(mediaURL);
    if (namesWithoutHash_.count(parts.stem + parts.extension) == 0) return false;
  }
  std::string name = episodeFileNameForURL(mediaURL);
  if (names_ && names_->count(name) == 0) return false;
  auto url = directory_->URLByAppendingPathComponent(name);
  return url && isEpisodeFileAtPath(url->fileSystemPath(), mediaURL);
}

void recordOriginURL(const std::string& path, const foundation::URL& mediaURL) {
  // A file system without user attributes, or a URL longer than it stores, leaves the file
  // without one: the file then counts by its name alone.
  foundation::ErrorRef ignored;
  foundation::setExtendedAttributeAtPath(path, kOriginURLAttribute, mediaURL.absoluteString(), &ignored);
}

std::string loggableURL(const foundation::URL& url) {
  std::string text = url.scheme() + "://" + url.host();
  if (url.port()) text += ":" + std::to_string(*url.port());
  return text + url.percentEncodedPath();
}
