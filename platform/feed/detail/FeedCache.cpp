#include "feed/detail/FeedCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/Container.h"
#include "foundation/Digest.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "foundation/Value.h"

namespace feed::detail {
namespace {

using foundation::Value;

// Validators are a few short strings; anything larger is not ours.
constexpr std::size_t kMaxValidatorBytes = 64 * 1024;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  foundation::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxValidatorBytes) {
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Flushes and closes `fd`, then renames `from` over `to`: the new file appears whole or not at all.
bool settle(foundation::FileDescriptor fd, const std::string& from, const std::string& to) {
  bool ok = ::fsync(fd.get()) == 0;
  ok = fd.close() == 0 && ok;
  if (ok) ok = ::rename(from.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(from.c_str());
  return ok;
}

// A copy's date is ours, but the file may have been edited, restored from elsewhere or written
// under a clock that was wrong: a date the copy cannot have is no date (the copy itself is still
// good), so that no screen tells of a copy from the year 292278994.
std::optional<foundation::Date> plausibleCopyDate(const foundation::Value* date) {
  if (!date || !date->integerValue()) return std::nullopt;
  std::int64_t ms = *date->integerValue();
  constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
  if (ms < 0 || ms > foundation::Date::now().millisecondsSince1970() + kDayMs) return std::nullopt;
  return foundation::Date::fromMillisecondsSince1970(ms);
}

void addOptional(Value::Members& members, const char* key, const std::optional<std::string>& value) {
  if (value) members.emplace_back(key, Value::string(*value));
}

}  // namespace

FeedCache::FeedCache(std::string_view feedURL)
    : folder_(foundation::Container::libraryPath() + "/Caches/Feeds"),
      base_(folder_ + "/" + foundation::sha256Hex(feedURL)) {}

FeedCache::~FeedCache() {
  discard();
}

std::optional<KeptCopy> FeedCache::load() const {
  auto text = readSmallFile(base_ + ".json");
  if (!text) return std::nullopt;
  auto record = foundation::JSONSerialization::JSONObjectWithData(*text, {}, kMaxValidatorBytes);
  if (!record || !record->isObject()) return std::nullopt;
  struct stat info {};
  if (::stat((base_ + ".xml").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  KeptCopy copy;
  copy.path = base_ + ".xml";
  copy.entityTag = record->stringForKey("etag");
  copy.lastModified = record->stringForKey("lastModified");
  copy.charset = record->stringForKey("charset");
  if (auto url = record->stringForKey("url")) copy.loadedFrom = foundation::URL::URLWithString(*url);
  copy.date = plausibleCopyDate(record->objectForKey("date").get());
  return copy;
}

int FeedCache::beginWriting() {
  discard();
  if (!foundation::makeDirectories(folder_)) return -1;
  std::string pattern = base_ + ".xml.XXXXXX";
  foundation::FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return -1;
  tempPath_ = std::move(pattern);
  tempFd_ = std::move(fd);
  writeFailed_ = false;
  written_ = 0;
  writeBackFrom_ = 0;
  return tempFd_.get();
}

bool FeedCache::write(std::string_view bytes) {
  if (!tempFd_ || writeFailed_) return false;
  if (!writeAll(tempFd_.get(), bytes)) {
    writeFailed_ = true;
    return false;
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  constexpr std::int64_t kWriteBackStep = 1 << 20;
  if (written_ - writeBackFrom_ >= kWriteBackStep) {
    // Only a hint: a file system without it still gets everything at keep()'s fsync.
    ::sync_file_range(tempFd_.get(), writeBackFrom_, written_ - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
    writeBackFrom_ = written_;
  }
  return true;
}

bool FeedCache::keep(const std::optional<std::string>& entityTag,
                     const std::optional<std::string>& lastModified,
                     const std::optional<std::string>& charset, const foundation::URLRef& loadedFrom) {
  if (!tempFd_ || writeFailed_) return false;
  std::string path = std::move(tempPath_);
  tempPath_.clear();
  if (!settle(std::move(tempFd_), path, base_ + ".xml")) {
    foundation::NSLog("Cannot keep a copy of the feed: %@", std::string(std::strerror(errno)));
    return false;
  }
  KeptCopy copy;
  copy.entityTag = entityTag;
  copy.lastModified = lastModified;
  copy.charset = charset;
  copy.loadedFrom = loadedFrom;
  copy.date = foundation::Date::now();
  return writeValidators(copy);
}

KeptCopy FeedCache::confirm(const KeptCopy& copy, const std::optional<std::string>& entityTag,
                            const std::optional<std::string>& lastModified) {
  KeptCopy confirmed = copy;
  if (entityTag) confirmed.entityTag = entityTag;
  if (lastModified) confirmed.lastModified = lastModified;
  confirmed.date = foundation::Date::now();
  if (!writeValidators(confirmed)) foundation::NSLog("Cannot note that the kept copy of the feed is current");
  return confirmed;
}

bool FeedCache::writeValidators(const KeptCopy& copy) {
  Value::Members members;
  addOptional(members, "etag", copy.entityTag);
  addOptional(members, "lastModified", copy.lastModified);
  addOptional(members, "charset", copy.charset);
  if (copy.loadedFrom) members.emplace_back("url", Value::string(copy.loadedFrom->absoluteString()));
  if (copy.date) members.emplace_back("date", Value::integer(copy.date->millisecondsSince1970()));
  std::string text = foundation::JSONSerialization::dataWithJSONObject(*Value::object(std::move(members)));
  if (!foundation::makeDirectories(folder_)) return false;
  std::string pattern = base_ + ".json.XXXXXX";
  foundation::FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return false;
  if (!writeAll(fd.get(), text)) {
    fd.reset();
    ::unlink(pattern.c_str());
    return false;
  }
  return settle(std::move(fd), pattern, base_ + ".json");
}

void FeedCache::discard() {
  tempFd_.reset();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

}  // namespace feed::detail
