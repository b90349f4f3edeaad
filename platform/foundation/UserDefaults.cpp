#include "foundation/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include "foundation/Posix.h"

namespace foundation {
namespace {

// Guards gStandard, both its lazy creation and its reset.
std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;

// absent: no file. read: a valid store. invalid: the content (or what stands at the path) is no
// store, so it is moved aside. failed: the file could not be read (EIO, EACCES, ...): it may well
// be valid, so it is neither moved nor written over.
enum class ReadOutcome { absent, read, invalid, failed };

// members is filled only for read, and why only for unreadable.
struct ReadResult {
  ReadOutcome outcome;
  Value::Members members;
  std::string why;
};

ReadResult failedRead(const char* step) {
  return {ReadOutcome::failed, {}, std::string(step) + ": " + std::strerror(errno)};
}

// Reads the store file without following a link, refusing anything over the size cap.
ReadResult readStore(const std::string& path) {
  // A FIFO at the name would hold every start here: only a regular file is read.
  auto opened = openRegularFile(path, O_RDONLY);
  if (!opened) {
    long code = opened.error()->code();
    if (code == ENOENT) return {ReadOutcome::absent, {}, ""};
    if (code == ELOOP) return {ReadOutcome::invalid, {}, "a symbolic link"};
    if (code == EINVAL) return {ReadOutcome::invalid, {}, "not a regular file"};
    errno = static_cast<int>(code);
    return failedRead("open");
  }
  FileDescriptor fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failedRead("fstat");
  std::string tooLarge = "larger than " + std::to_string(UserDefaults::kMaxFileBytes) + " bytes";
  if (static_cast<std::size_t>(st.st_size) > UserDefaults::kMaxFileBytes)
    return {ReadOutcome::invalid, {}, tooLarge};
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failedRead("read");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > UserDefaults::kMaxFileBytes) return {ReadOutcome::invalid, {}, tooLarge};
  }
  auto root = JSONSerialization::JSONObjectWithData(text, JSONSerialization::ReadingOptions::none,
                                                    UserDefaults::kMaxFileBytes);
  if (!root || !root->isObject()) return {ReadOutcome::invalid, {}, "not a JSON object"};
  return {ReadOutcome::read, *root->members(), ""};
}

// Why the reader would refuse `store` as the file's content, or nothing when it would take it.
std::optional<std::string> refusalOfStore(const Value& store, const std::string& text) {
  if (store.depth() > JSONSerialization::kMaxDepth)
    return "nested deeper than " + std::to_string(JSONSerialization::kMaxDepth) + " levels";
  if (text.size() > UserDefaults::kMaxFileBytes)
    return std::to_string(text.size()) + " bytes, over the limit of " +
           std::to_string(UserDefaults::kMaxFileBytes);
  if (!JSONSerialization::JSONObjectWithData(text, JSONSerialization::ReadingOptions::none,
                                             UserDefaults::kMaxFileBytes))
    return std::string("unreadable JSON (invalid UTF-8 in a string)");
  return std::nullopt;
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

std::string temporaryPrefix(const std::string& path) {
  return path + ".tmp-";
}

// Removes temporary files that writers of this store left behind when they were killed. Called
// under the store lock: a live writer holds that lock for as long as its temporary file exists,
// so a file whose process is gone is stale. A live pid may be a reused one; a write never takes
// long, so a file older than kStaleAfter is stale whatever its pid.
void removeStaleTemporaries(const std::string& path) {
  constexpr std::time_t kStaleAfter = 10 * 60;
  std::string directory = directoryOf(path);
  std::string prefix = temporaryPrefix(path.substr(path.find_last_of('/') + 1));
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  std::time_t now = std::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool dead = pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
    bool old = now - st.st_mtime > kStaleAfter;
    if (!S_ISREG(st.st_mode) || (!dead && !old)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
      NSLog("Removed %s, left behind by an interrupted write of the user defaults", entry->d_name);
  }
  ::closedir(dir);
}

// Whether the store's folder holds a temporary file of a writer (live or not).
bool hasTemporaries(const std::string& path) {
  std::string prefix = temporaryPrefix(path.substr(path.find_last_of('/') + 1));
  DIR* dir = ::opendir(directoryOf(path).c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir))
    if (std::string_view(entry->d_name).starts_with(prefix)) found = true;
  ::closedir(dir);
  return found;
}

// Holds an exclusive flock on "<store>.lock" while it lives. A reader creates the lock file only
// when it has temporaries to remove: without the file and without temporaries no writer has run.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path, bool create = true) {
    if (auto opened = openRegularFile(path + ".lock", O_RDWR | (create ? O_CREAT : 0)))
      fd_ = std::move(*opened);
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  FileDescriptor fd_;
};

}  // namespace

// Loads without mutex_, since no other thread can have the object yet.
UserDefaults::UserDefaults(std::string filePath) : filePath_(std::move(filePath)) {
  load();
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) gStandard = create(Container::unmadePath("Library/Preferences/tidewell.defaults.json"));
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
  // Without its folder there is nothing to read (nor left behind by a writer), and a process
  // that only reads leaves the container as it found it; the first write makes the folder.
  struct stat folder {};
  if (::stat(directoryOf(filePath_).c_str(), &folder) != 0 && errno == ENOENT) return;
  StoreLock lock(filePath_, hasTemporaries(filePath_));
  removeStaleTemporaries(filePath_);
  auto result = readStore(filePath_);
  if (result.outcome == ReadOutcome::read) {
    values_ = std::move(result.members);
  } else if (result.outcome == ReadOutcome::failed) {
    NSLog("User defaults file %@ could not be read (%@); starting empty, and the file is kept as it is",
          filePath_, result.why);
  } else if (result.outcome == ReadOutcome::invalid) {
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

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (dirtyKeys_.empty()) return true;
  makeDirectories(directoryOf(filePath_));
  StoreLock storeLock(filePath_);

  // Merge: start from what is on disk now (another process may have written other keys), then
  // apply this process's changes.
  Value::Members merged;
  auto onDisk = readStore(filePath_);
  if (onDisk.outcome == ReadOutcome::read) merged = std::move(onDisk.members);
  if (onDisk.outcome == ReadOutcome::failed) {
    // Replacing a file that could not be read would lose every key in it: keep it until it reads.
    NSLog("Unable to save user defaults: %@ could not be read (%@); the previous file is kept", filePath_,
          onDisk.why);
    return false;
  }
  if (onDisk.outcome == ReadOutcome::invalid) {
    std::string aside = corruptName(filePath_);
    if (::rename(filePath_.c_str(), aside.c_str()) != 0) {
      NSLog("Unable to save user defaults: %@ is unreadable and could not be moved aside", filePath_);
      return false;
    }
    NSLog("User defaults file %@ was unreadable; moved aside to %@", filePath_, aside);
  }
  for (const auto& key : dirtyKeys_) {
    std::erase_if(merged, [&](const Value::Member& m) { return m.first == key; });
    for (const auto& m : values_)
      if (m.first == key) merged.push_back(m);
  }
  auto store = Value::object(merged);
  // A value too deep for the writer's recursion is refused before the text is made.
  std::string text;
  if (store->depth() <= JSONSerialization::kMaxDepth)
    text = JSONSerialization::dataWithJSONObject(*store, true) + "\n";
  if (auto refusal = refusalOfStore(*store, text)) {
    // The next start would refuse such a file and move it aside, losing every key.
    NSLog(
        "Unable to save user defaults to %@: the store would be %@, which is never read back; the "
        "previous file is kept",
        filePath_, *refusal);
    return false;
  }

  std::string temp = temporaryPrefix(filePath_) + std::to_string(::getpid());
  auto fail = [&](const char* step) {
    int e = errno;
    ::unlink(temp.c_str());
    NSLog("Unable to save user defaults to %@: %s failed: %s; the previous file is kept", filePath_, step,
          std::strerror(e));
    return false;
  };
  auto opened = openRegularFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    // Whatever stands at this process's temporary name is in the way of every later write too.
    ::unlink(temp.c_str());
    NSLog("Unable to save user defaults to %@: %@; the previous file is kept", filePath_,
          opened.error()->localizedDescription());
    return false;
  }
  FileDescriptor fd = std::move(*opened);
  if (!writeAll(fd.get(), text)) return fail("write");
  crashPoint("defaults_after_tmp_write");
  if (::fdatasync(fd.get()) != 0) return fail("fdatasync");
  if (fd.close() != 0) return fail("close");
  if (::rename(temp.c_str(), filePath_.c_str()) != 0) return fail("rename");
  FileDescriptor dir(::open(directoryOf(filePath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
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
