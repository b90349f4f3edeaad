#pragma once
// The episode file store's naming rule and its on-disk rule. One name function serves the check
// at feed parse and the move of a finished download alike, so the two can never disagree.
// Thread-safe: pure functions and file-system calls.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "foundation/URL.h"

// The extended attribute that records the media URL of a stored episode (the freedesktop name
// that browsers and download tools use).
inline constexpr const char* kOriginURLAttribute = "user.xdg.origin.url";

// The media URL's last path segment (trailing slashes ignored), percent-decoded, made safe for one
// file name: '/', '\', NUL and control characters become '_', bytes that are not UTF-8 stay
// percent-encoded (a literal '%' is kept as it is), "", "." and ".." become "_", and a leading '.'
// becomes '_'. No length limit yet.
std::string safeLastPathSegment(const foundation::URL& mediaURL);

// The name of an episode's file in the episodes directory: safeLastPathSegment with the first
// 64 bits of the SHA-256 of the URL's absolute string, as 16 hex digits, before a short extension
// ("media-a8172b2f79b4060b.mp3" for "https://example.com/show/media.mp3"), so that two URLs
// ending alike keep two files and no URL can be made to name another one's file; at most 255
// bytes, cut at a character boundary.
std::string episodeFileNameForURL(const foundation::URL& mediaURL);

// `text` cut to at most `maxBytes` at a character boundary, never inside an escape "%XX" of a
// byte that is not UTF-8. `text` is valid UTF-8 apart from such escapes.
std::string cutName(const std::string& text, std::size_t maxBytes);

// Whether the file at `path` is the stored episode of `mediaURL`: a regular file (not a symbolic
// link, a directory or a FIFO) whose origin attribute, where it has one, names that very URL.
bool isEpisodeFileAtPath(const std::string& path, const foundation::URL& mediaURL);
// The names in the episodes folder, listed once for a feed load, so that the on-disk check of each
// of its items costs a lookup in a set instead of an lstat and an attribute read. The listing only
// tells which names need the check: a name it holds is still checked on disk by
// isEpisodeFileAtPath, so an item removed, or replaced by a link or a FIFO, after the listing does
// not count. A file that appears after the listing is seen by the next load. A folder that cannot
// be listed leaves the check on disk to every item.
class EpisodeFolderListing {
 public:
  // Lists `directory` (the episodes folder); a null one holds no episode.
  explicit EpisodeFolderListing(foundation::URLRef directory);
  // Whether the folder holds the stored episode of `mediaURL`, by isEpisodeFileAtPath on the name
  // episodeFileNameForURL gives.
  bool holdsEpisodeOf(const foundation::URL& mediaURL) const;

 private:
  foundation::URLRef directory_;
  // nullopt when the folder could not be listed.
  std::optional<std::unordered_set<std::string>> names_;
  // The listed names with what may be their hash taken out, so that most names that are not
  // there are known without hashing their URLs.
  std::unordered_set<std::string> namesWithoutHash_;
};

// Records `mediaURL` in the origin attribute of the file at `path`, where the file system keeps
// such attributes; elsewhere the file simply has none.
void recordOriginURL(const std::string& path, const foundation::URL& mediaURL);

// A media URL as a log line shows it: without user, password, query or fragment, which may carry
// tokens of the listener's subscription.
std::string loggableURL(const foundation::URL& url);
