#include "feed/detail/FeedCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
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

std::optional<std::string> readSmallFile(const std::string& path) {
  auto text = foundation::readRegularFile(path, kMaxValidatorBytes + 1);
  if (!text || text->size() > kMaxValidatorBytes) return std::nullopt;
  return std::move(*text);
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

// A temporary file beside the copy at `base`.<suffix>.XXXXXX, locked while its writer lives (so
// that the cleanup of another process leaves it), and removed by a fatal signal.
struct Temporary {
  std::string path;
  foundation::FileDescriptor fd;
  std::optional<foundation::SignalHeldFile> held;
};

std::optional<Temporary> makeTemporary(const std::string& base, const char* suffix) {
  Temporary temporary;
  temporary.path = base + suffix + ".XXXXXX";
  temporary.fd.reset(::mkostemp(temporary.path.data(), O_CLOEXEC));
  if (!temporary.fd) return std::nullopt;
  ::flock(temporary.fd.get(), LOCK_EX);
  temporary.held.emplace(temporary.path);
  return temporary;
}

// Whether `name` is one of our temporary names: <64 hex digits>.xml. or .json. and six more.
bool isTemporaryName(std::string_view name) {
  constexpr std::size_t kHex = 64;
  if (name.size() <= kHex ||
      name.substr(0, kHex).find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return false;
  std::string_view rest = name.substr(kHex);
  for (std::string_view suffix : {std::string_view(".xml."), std::string_view(".json.")})
    if (rest.starts_with(suffix) && rest.size() == suffix.size() + 6) return true;
  return false;
}

// Removes the temporary files that loads killed by a signal they could not handle (KILL, or a
// power cut) left in `folder`: those whose writer's lock is gone. Once per folder and process.
void removeInterruptedWrites(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> done;
  {
    std::lock_guard lock(mutex);
    if (!done.insert(folder).second) return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    auto fd = foundation::openRegularFileAt(::dirfd(dir.get()), entry->d_name, O_RDONLY);
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  if (removed > 0)
    foundation::NSLog("Removed %lld temporary files of interrupted feed loads",
                      static_cast<long long>(removed));
}

}  // namespace

FeedCache::FeedCache(std::string_view feedURL)
    : folder_(foundation::Container::libraryPath() + "/Caches/Feeds"),
      base_(folder_ + "/" + foundation::sha256Hex(feedURL)) {
  removeInterruptedWrites(folder_);
}

FeedCache::~FeedCache() {
  discard();
}

std::string FeedCache::folderPath() {
  return foundation::Container::unmadePath("Library/Caches/Feeds");
}

std::size_t FeedCache::removeCopiesUsedBefore(const std::string& folder, foundation::Date cutoff,
                                              const std::vector<std::string>& wantedURLs) {
  std::set<std::string> wanted;
  for (const auto& url : wantedURLs)
    wanted.insert(foundation::sha256Hex(url));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return 0;
  // The copies by their hex name, each seen once whichever of its two files comes first.
  constexpr std::size_t kHex = 64;
  std::set<std::string> seen;
  std::size_t removed = 0;
  const int fd = ::dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() <= kHex ||
        name.substr(0, kHex).find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    std::string_view suffix = name.substr(kHex);
    if (suffix != ".xml" && suffix != ".json") continue;
    std::string hex(name.substr(0, kHex));
    if (wanted.count(hex) || !seen.insert(hex).second) continue;
    std::optional<foundation::Date> used;
    if (auto text = readSmallFile(folder + "/" + hex + ".json")) {
      auto record = foundation::JSONSerialization::JSONObjectWithData(*text, {}, kMaxValidatorBytes);
      if (record && record->isObject()) used = plausibleCopyDate(record->objectForKey("date").get());
    }
    if (!used) {
      // No readable date: the newer of its files' times.
      for (const char* ending : {".xml", ".json"}) {
        struct stat info {};
        if (::fstatat(fd, (hex + ending).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        auto time = foundation::Date::fromMillisecondsSince1970(
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000);
        if (!used || time > *used) used = time;
      }
    }
    if (!used || *used >= cutoff) continue;
    bool gone = false;
    for (const char* ending : {".xml", ".json"})
      gone = ::unlinkat(fd, (hex + ending).c_str(), 0) == 0 || gone;
    if (gone) ++removed;
  }
  if (removed > 0)
    foundation::NSLog("Removed %lld kept copies of feeds not loaded for a long time",
                      static_cast<long long>(removed));
  return removed;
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
  copy.receivedAt = plausibleCopyDate(record->objectForKey("received").get());
  return copy;
}

int FeedCache::beginWriting() {
  discard();
  writeErrno_ = 0;
  std::optional<Temporary> temporary;
  if (foundation::makeDirectories(folder_)) temporary = makeTemporary(base_, ".xml");
  if (!temporary) {
    writeErrno_ = errno;
    logUnkept(writeErrno_);
    return -1;
  }
  tempPath_ = std::move(temporary->path);
  tempFd_ = std::move(temporary->fd);
  tempHeld_ = std::move(temporary->held);
  written_ = 0;
  writeBackFrom_ = 0;
  return tempFd_.get();
}

bool FeedCache::write(std::string_view bytes) {
  if (!tempFd_ || writeErrno_ != 0) return false;
  if (!foundation::writeAll(tempFd_.get(), bytes)) {
    // The load goes on, but the next one without the network would show the older copy.
    writeErrno_ = errno ? errno : EIO;
    logUnkept(writeErrno_);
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
  if (!tempFd_ || writeErrno_ != 0) return false;  // logged when it failed
  std::string path = std::move(tempPath_);
  tempPath_.clear();
  bool settled = settle(std::move(tempFd_), path, base_ + ".xml");
  int settleErrno = errno;
  tempHeld_.reset();
  if (!settled) {
    logUnkept(settleErrno);
    return false;
  }
  KeptCopy copy;
  copy.entityTag = entityTag;
  copy.lastModified = lastModified;
  copy.charset = charset;
  copy.loadedFrom = loadedFrom;
  copy.date = foundation::Date::now();
  copy.receivedAt = copy.date;
  return writeValidators(copy);
}

KeptCopy FeedCache::confirm(const KeptCopy& copy, const std::optional<std::string>& entityTag,
                            const std::optional<std::string>& lastModified) {
  KeptCopy confirmed = copy;
  if (entityTag) confirmed.entityTag = entityTag;
  if (lastModified) confirmed.lastModified = lastModified;
  confirmed.date = foundation::Date::now();
  if (!confirmed.receivedAt) confirmed.receivedAt = confirmed.date;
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
  if (copy.receivedAt)
    members.emplace_back("received", Value::integer(copy.receivedAt->millisecondsSince1970()));
  std::string text = foundation::JSONSerialization::dataWithJSONObject(*Value::object(std::move(members)));
  if (!foundation::makeDirectories(folder_)) return false;
  auto temporary = makeTemporary(base_, ".json");
  if (!temporary) return false;
  if (!foundation::writeAll(temporary->fd.get(), text)) {
    temporary->fd.reset();
    ::unlink(temporary->path.c_str());
    return false;
  }
  return settle(std::move(temporary->fd), temporary->path, base_ + ".json");
}

void FeedCache::logUnkept(int errnum) const {
  foundation::NSLog("Unable to keep a copy of the feed in %@. %s; the previous copy stays", base_ + ".xml",
                    std::strerror(errnum));
}

void FeedCache::discard() {
  tempFd_.reset();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  tempHeld_.reset();
}

}  // namespace feed::detail
