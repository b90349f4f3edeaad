#pragma once
// The service's journal: a SQLite database (WAL) of sessions and their download tasks, so that
// every unfinished transfer continues after the service is killed or the machine restarts, and a
// finished or failed task is reported until a client acknowledges it, and never after. Every value
// is bound as a parameter; no outside text becomes SQL. One thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"

namespace transfer {

// Where a task stands. Waiting and running tasks are unfinished; downloaded (complete) and failed
// ones await the client's acknowledgement; delivered and cancelled ones are done for good. A
// suspended one was paused by its user: it keeps its partial file and validators, and waits for a
// resume, however often the service restarts meanwhile. A failed one that a client took
// (failedTaken) is kept so that every process of the session still sees the failure, but its end
// is never delivered again.
enum class TaskState { waiting, running, downloaded, failed, delivered, cancelled, suspended, failedTaken };

// The state's name in the journal ("waiting", "running", ...). A welcome carries the state as
// ipc::TaskState, whose names for the four a welcome can hold are the same.
std::string_view taskStateName(TaskState state);
std::optional<TaskState> taskStateNamed(std::string_view name);

struct JournalTask {
  std::int64_t id = 0;  // creation order
  std::string session;
  std::string key;  // the client's name for the task
  std::string url;
  TaskState state = TaskState::waiting;
  std::int64_t written = 0;    // bytes of the partial file known to be on disk
  std::int64_t expected = -1;  // the whole body's size, -1 when unknown
  std::string etag;
  std::string lastModified;
  std::string tempPath;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::int64_t attempts = 0;
  std::int64_t failedAt = 0;  // when it failed, seconds since the epoch; 0 before

  bool isUnfinished() const { return state == TaskState::waiting || state == TaskState::running; }
  bool awaitsDelivery() const { return state == TaskState::downloaded || state == TaskState::failed; }
};

class Journal {
 public:
  static foundation::Result<std::shared_ptr<Journal>> open(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool recordSession(const std::string& identifier, const std::string& executable);
  std::optional<std::string> sessionExecutable(const std::string& identifier);

  // The task of (session, key), made as "waiting" when there is none.
  std::optional<JournalTask> findOrInsertTask(const std::string& session, const std::string& key,
                                              const std::string& url);
  // How far a write must have reached when updateTask returns. A durable write is on disk (the
  // WAL is synced: synchronous=FULL). A progress write (a checkpoint of flushed bytes, what a
  // response said) is in the WAL but synced only with the next durable write or WAL checkpoint
  // (synchronous=NORMAL): a kill of the service loses nothing, a power loss at most the last
  // progress writes, and the journal stays consistent either way; a partial file's own length
  // bounds what a lost write could have claimed.
  enum class Sync { durable, progress };

  // Writes every mutable column of the task with this id.
  bool updateTask(const JournalTask& task, Sync sync = Sync::durable);
  // Tasks that are not delivered or cancelled, in creation order.
  std::vector<JournalTask> pendingTasks();
  std::optional<JournalTask> task(std::int64_t id);

  const std::string& lastError() const { return lastError_; }
  // Whether the last failed write failed because the disk is full.
  bool lastErrorWasFull() const { return lastErrorWasFull_; }

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string lastError_;
  bool lastErrorWasFull_ = false;
  void noteError(const foundation::ErrorRef& error);
};

}  // namespace transfer
