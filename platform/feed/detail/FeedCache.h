#pragma once
// The kept copy of a feed: its bytes as the last successful load received them, with the
// answer's validators (ETag, Last-Modified), its charset and the time of that load, in
// Library/Caches/Feeds/ of the container under the SHA-256 of the feed's address
// (<hex>.xml and <hex>.json). A load writes its bytes to a temporary file beside the copy as they
// arrive; keep() flushes it to the disk and renames it over the copy, then replaces the
// validators the same way, so that a crash leaves the old copy or the new one, never a mix of
// bytes. A copy that cannot be kept (its folder full) is logged and the old one stays. The
// temporary files go with a fatal signal (SignalHeldFile), and those of a load killed outright
// are removed at the first use of the cache in a process (a live writer holds a lock on its own).
// Every file is opened only as a regular file, so that nothing at a name can hold a read. Thread rule: one
// thread per object; separate objects for one address may race, and the last rename wins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Posix.h"
#include "foundation/URL.h"

namespace feed::detail {

struct KeptCopy {
  std::string path;  // the bytes
  std::optional<std::string> entityTag;
  std::optional<std::string> lastModified;
  std::optional<std::string> charset;
  // When a load last received or confirmed these bytes; none when the stored date is impossible
  // (before 1970, more than a day ahead of the clock, or no number).
  std::optional<foundation::Date> date;
  // Since when these bytes are the copy: the time the load that received them kept them, or for
  // a copy kept without that time the first confirmation since (a later one leaves it); none
  // before that, or when the stored time is impossible.
  std::optional<foundation::Date> receivedAt;
  // The address the bytes came from after redirects, which their relative addresses mean;
  // nullptr for a copy kept without it.
  foundation::URLRef loadedFrom;
};

class FeedCache {
 public:
  explicit FeedCache(std::string_view feedURL);
  ~FeedCache();  // removes a temporary file that was not kept
  FeedCache(const FeedCache&) = delete;
  FeedCache& operator=(const FeedCache&) = delete;

  // The copy when both its bytes and its validators can be read.
  std::optional<KeptCopy> load() const;

  // A temporary file for the bytes of a load, still owned by the cache (the caller may read it
  // until keep() or discard()); -1 when none can be made (a read-only container).
  int beginWriting();
  // Appends to the temporary file and starts the write-back of each MiB as it fills (from the
  // thread that writes; it does not wait for the disk).
  bool write(std::string_view bytes);
  // The bytes written become the kept copy, with these validators, the date now and the address
  // the bytes came from.
  bool keep(const std::optional<std::string>& entityTag, const std::optional<std::string>& lastModified,
            const std::optional<std::string>& charset, const foundation::URLRef& loadedFrom = nullptr);
  // The copy was confirmed (a 304): new validators where the answer had them, the date now.
  KeptCopy confirm(const KeptCopy& copy, const std::optional<std::string>& entityTag,
                   const std::optional<std::string>& lastModified);
  void discard();

  // The container's folder of copies, as the environment names it now (nothing is created).
  static std::string folderPath();
  // Removes from `folder` every copy last received or confirmed before `cutoff` (by its stored
  // date, else by its files' modification time) whose feed address is not among `wantedURLs`;
  // its bytes and its validators go together. The number of copies removed.
  static std::size_t removeCopiesUsedBefore(const std::string& folder, foundation::Date cutoff,
                                            const std::vector<std::string>& wantedURLs);

 private:
  bool writeValidators(const KeptCopy& copy);
  void logUnkept(int errnum) const;

  std::string folder_;
  std::string base_;  // folder_/<hex>
  std::string tempPath_;
  foundation::FileDescriptor tempFd_;
  std::optional<foundation::SignalHeldFile> tempHeld_;
  int writeErrno_ = 0;  // why the temporary file could not be made or written
  // Bytes written so far, and how many of them have been handed to write-back: the copy goes to
  // the disk while the body arrives, so that keep()'s fsync waits only for the last of it.
  std::int64_t written_ = 0;
  std::int64_t writeBackFrom_ = 0;
};

}  // namespace feed::detail
