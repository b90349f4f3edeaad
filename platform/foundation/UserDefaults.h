#pragma once
// User defaults: a persistent, string-keyed store of records in Library/Preferences of the
// container, with observation of single keys. A write notifies that key's observers synchronously,
// on the writer's thread, before setObject returns. synchronize() replaces the file atomically
// (temporary file, flush, rename, folder flush) under a lock file, so after it returns the values
// survive kill -9, and two processes of one container never corrupt the file. A failed write keeps
// the old file and logs one line; so does a write of a store the reader would refuse (over
// kMaxFileBytes or the JSON depth limit), which would otherwise be moved aside at the next start.
// A store file whose content is no valid store is logged, moved aside as
// "<name>.corrupt-<time>-<pid>" and the store starts empty. A file that cannot be read (EIO,
// EACCES) is logged and left alone: the store starts empty in memory, and synchronize() refuses to
// replace that file until it can be read and merged. Temporary files of writers that were killed
// are removed at start. Thread-safe; observers are called outside the lock.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Object.h"
#include "foundation/Value.h"

namespace foundation {

enum class KeyValueObservingOptions : unsigned { none = 0, newValue = 1 };

class KeyValueObserver {
 public:
  virtual ~KeyValueObserver() = default;
  // `change` holds "new" when the registration asked for it; `object` is the observed store.
  virtual void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<Object>& object,
                                      const Record& change, void* context) = 0;
};

class UserDefaults : public Object {
 public:
  static constexpr std::size_t kMaxFileBytes = 1u << 20;

  // The store of the current container, created on first use.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // Forgets the shared store, so that the next call reads the container again (tests, after
  // changing TIDEWELL_HOME).
  static void resetStandardUserDefaults();
  // A store backed by the given file.
  static std::shared_ptr<UserDefaults> create(std::string filePath);

  // The stored record, the very handle that was written in this process; nullptr when absent.
  Record objectForKey(std::string_view key) const;
  // Stores `value` (nullptr removes the key) and notifies the key's observers before returning.
  void setObject(Record value, std::string_view key);
  // Writes the store durably; false (and one log line) when it could not.
  bool synchronize();

  void addObserver(std::weak_ptr<KeyValueObserver> observer, std::string keyPath,
                   KeyValueObservingOptions options, void* context);
  // Identifies the observer by address, so it works from the observer's destructor.
  void removeObserver(const KeyValueObserver* observer, std::string_view keyPath);

  const std::string& filePath() const { return filePath_; }

  explicit UserDefaults(std::string filePath);

 private:
  struct Observation {
    std::weak_ptr<KeyValueObserver> observer;
    const KeyValueObserver* address;
    std::string keyPath;
    KeyValueObservingOptions options;
    void* context;
  };
  void load();

  std::string filePath_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Record>> values_;
  std::vector<std::string> dirtyKeys_;
  std::vector<Observation> observations_;
};

}  // namespace foundation
