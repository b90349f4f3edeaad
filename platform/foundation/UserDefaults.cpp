/*
 * Keeps a set of named values in memory and in a JSON file that several processes may share. The
 * constructor loads the file, setObject changes memory and records the key as dirty, and
 * synchronize merges the dirty keys into whatever is on disk and replaces the file in one step.
 * mutex_ guards the values, dirty keys and observers within the process, while a lock file orders
 * access between processes. When both are needed, mutex_ is taken first. A file that cannot be
 * read is renamed aside rather than overwritten.
 */
#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "foundation/Container.h"
#include "foundation/CrashPoint.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"

namespace foundation {
namespace {

// Guards gStandard, both its lazy creation and its reset.
std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;

// absent and unreadable must stay apart: an absent file means an empty store, while an unreadable
// one may hold data and is moved aside before anything is written.
enum class ReadOutcome { absent, read, unreadable };

// members is filled only for read, and why only for unreadable.
struct ReadResult {
  ReadOutcome outcome;
  Value::Members members;
  std::string why;
};

// Reads the store file without following a link, refusing anything over the size cap.
ReadResult readStore(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {ReadOutcome::absent, {}, ""};
    return {ReadOutcome::unreadable, {}, std::strerror(errno)};
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer holds for the very file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {ReadOutcome::unreadable, {}, "not a regular file"};
  }
  if (static_cast<std::size_t>(st.st_size) > UserDefaults::kMaxFileBytes) {
    ::close(fd);
    return {
        ReadOutcome::unreadable, {}, "larger than " + std::to_string(UserDefaults::kMaxFileBytes) + " bytes"};
  }
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {ReadOutcome::unreadable, {}, std::strerror(errno)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Counted again because the file can grow after fstat; reading stops at most one buffer past
    // the cap.
    if (text.size() > UserDefaults::kMaxFileBytes) break;
  }
  ::close(fd);
  auto root = JSONSerialization::JSONObjectWithData(text, JSONSerialization::ReadingOptions::none,
                                                    UserDefaults::kMaxFileBytes);
  if (!root || !root->isObject()) return {ReadOutcome::unreadable, {}, "not a JSON object"};
  return {ReadOutcome::read, *root->members(), ""};
}

// UTC time to the second plus the process id keeps names from different processes apart. The name
// stays in the store's directory, so the rename does not cross file systems.
std::string corruptName(const std::string& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".corrupt-" + stamp + "-" + std::to_string(::getpid());
}

// write may take only part of the data: if it takes 4 of 10 bytes, the next round starts at offset
// 4 with 6 left. On an error errno is left for the caller's message.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Holds an exclusive flock on "<store>.lock" while it lives.
class StoreLock {
 public:
  // The lock sits on its own file because synchronize replaces the store by rename, and a lock on
  // the store would stay with the old file. Two StoreLocks on one path exclude each other even
  // within a process, so never nest them.
  explicit StoreLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Loads without mutex_, since no other thread can have the object yet.
UserDefaults::UserDefaults(std::string filePath) : filePath_(std::move(filePath)) {
  load();
}

// The first call loads the file while holding gStandardMutex, so other callers wait and then share
// the same object.
std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) gStandard = create(Container::preferencesPath() + "/tidewell.defaults.json");
  return gStandard;
}

// Drops only the global reference. Holders of the old object keep it, and the next
// standardUserDefaults() call loads a new one from disk.
void UserDefaults::resetStandardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  gStandard.reset();
}

std::shared_ptr<UserDefaults> UserDefaults::create(std::string filePath) {
  return std::make_shared<UserDefaults>(std::move(filePath));
}

void UserDefaults::load() {
  // Comes before the lock, because the lock file is created in this directory.
  makeDirectories(directoryOf(filePath_));
  StoreLock lock(filePath_);
  auto result = readStore(filePath_);
  if (result.outcome == ReadOutcome::read) {
    values_ = std::move(result.members);
  } else if (result.outcome == ReadOutcome::unreadable) {
    std::string aside = corruptName(filePath_);
    if (::rename(filePath_.c_str(), aside.c_str()) == 0)
      NSLog("User defaults file %@ is unreadable (%@); moved aside to %@ and starting empty", filePath_,
            result.why, aside);
    else
      NSLog("User defaults file %@ is unreadable (%@) and could not be moved aside: %s", filePath_,
            result.why, std::strerror(errno));
  }
}

Record UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, value] : values_)
    if (name == key) return value;
  return nullptr;
}

// A null value removes the key. The key becomes dirty either way, which is how a removal reaches
// the file in synchronize.
void UserDefaults::setObject(Record value, std::string_view key) {
  std::vector<Observation> toNotify;
  {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (it->first == key) {
        if (value)
          it->second = value;
        else
          values_.erase(it);
        found = true;
        // Needed after the erase too, which leaves the iterator invalid.
        break;
      }
    }
    if (!found && value) values_.emplace_back(std::string(key), value);
    if (std::find(dirtyKeys_.begin(), dirtyKeys_.end(), key) == dirtyKeys_.end())
      dirtyKeys_.emplace_back(key);
    // Matching observers are copied here and called after mutex_ is released, so they can call
    // back into this object.
    for (const auto& o : observations_)
      if (o.keyPath == key) toNotify.push_back(o);
  }
  auto self = sharedSelf<Object>();
  for (const auto& o : toNotify) {
    // The strong reference keeps the observer alive during its call; one that is already gone is
    // skipped.
    auto observer = o.observer.lock();
    if (!observer) continue;
    Value::Members change{{"kind", Value::integer(1)}};
    if (static_cast<unsigned>(o.options) & static_cast<unsigned>(KeyValueObservingOptions::newValue))
      change.emplace_back("new", value ? value : Value::null());
    observer->observeValueForKeyPath(o.keyPath, self, Value::object(std::move(change)), o.context);
  }
}

// Holds mutex_ through the disk work, so readers and setters wait. With no dirty keys it returns
// at once and does not pick up other processes' changes. On failure it returns false and keeps the
// dirty keys, so a later call tries again.
bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (dirtyKeys_.empty()) return true;
  StoreLock storeLock(filePath_);

  // Merge: start from what is on disk now (another process may have written other keys), then
  // apply this process's changes.
  Value::Members merged;
  auto onDisk = readStore(filePath_);
  if (onDisk.outcome == ReadOutcome::read) merged = std::move(onDisk.members);
  if (onDisk.outcome == ReadOutcome::unreadable) {
    std::string aside = corruptName(filePath_);
    if (::rename(filePath_.c_str(), aside.c_str()) != 0) {
      NSLog("Unable to save user defaults: %@ is unreadable and could not be moved aside", filePath_);
      return false;
    }
    NSLog("User defaults file %@ was unreadable; moved aside to %@", filePath_, aside);
  }
  // Drops the disk's entry for each dirty key, then adds ours if there is one. With a=1, b=2, c=3
  // on disk, a set to 9 here and b removed, the result is c=3, a=9.
  for (const auto& key : dirtyKeys_) {
    std::erase_if(merged, [&](const Value::Member& m) { return m.first == key; });
    for (const auto& m : values_)
      if (m.first == key) merged.push_back(m);
  }
  std::string text = JSONSerialization::dataWithJSONObject(*Value::object(merged), true) + "\n";

  // In the same directory, so the rename below replaces the store atomically: a reader sees the
  // old file or the new one, never a part.
  std::string temp = filePath_ + ".tmp-" + std::to_string(::getpid());
  auto fail = [&](const char* step) {
    // Saved first, because unlink and the logging may change errno.
    int e = errno;
    ::unlink(temp.c_str());
    NSLog("Unable to save user defaults to %@: %s failed: %s; the previous file is kept", filePath_, step,
          std::strerror(e));
    return false;
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open");
  if (!writeAll(fd, text)) {
    ::close(fd);
    return fail("write");
  }
  crashPoint("defaults_after_tmp_write");
  // The data must be on disk before the rename, or a power loss could leave the store's name on an
  // incomplete file.
  if (::fdatasync(fd) != 0) {
    ::close(fd);
    return fail("fdatasync");
  }
  if (::close(fd) != 0) return fail("close");
  if (::rename(temp.c_str(), filePath_.c_str()) != 0) return fail("rename");
  // Syncing the directory makes the rename itself durable. The new file is already in place, so a
  // failure here does not change the result.
  int dir = ::open(directoryOf(filePath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Only now does memory take the merged state, so other processes' keys become visible here,
  // without a call to observers.
  values_ = std::move(merged);
  dirtyKeys_.clear();
  return true;
}

void UserDefaults::addObserver(std::weak_ptr<KeyValueObserver> observer, std::string keyPath,
                               KeyValueObservingOptions options, void* context) {
  // An expired observer is ignored. The raw address is kept beside the weak pointer for
  // removeObserver to compare. Adding the same pair twice gives two notifications per change.
  auto strong = observer.lock();
  if (!strong) return;
  std::lock_guard lock(mutex_);
  observations_.push_back(
      Observation{std::move(observer), strong.get(), std::move(keyPath), options, context});
}

// Matches by address and never locks the weak pointer, so it works even from the observer's own
// destructor. Every registration of the pair goes; no match is no error.
void UserDefaults::removeObserver(const KeyValueObserver* observer, std::string_view keyPath) {
  std::lock_guard lock(mutex_);
  std::erase_if(observations_,
                [&](const Observation& o) { return o.address == observer && o.keyPath == keyPath; });
}

}  // namespace foundation
