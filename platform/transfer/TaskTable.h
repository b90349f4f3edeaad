#pragma once
// The service's tasks and what happens to them: the table of every task that is neither
// delivered nor cancelled, its state machine (waiting, running, downloaded or failed until
// acknowledged), the scheduler (a few transfers at once per session, retries after their
// back-off), the retry policy, and the journal writes that make all of it survive a restart. It
// runs the downloads through its DownloadEngine and tells its Reporter what a session's clients
// must hear. The service's thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "ipc/Protocol.h"
#include "transfer/DownloadEngine.h"
#include "transfer/EventLoop.h"
#include "transfer/Journal.h"
#include "transfer/TransferService.h"

namespace transfer {

class TaskTable final : public DownloadEngine::Listener {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the table's news goes: to the connected clients of a session.
  class Reporter {
   public:
    virtual ~Reporter() = default;
    virtual bool sessionHasClient(const std::string& session) const = 0;
    // For every client of the session.
    virtual void reportToSession(const std::string& session, const ipc::Message& message) = 0;
    // For every client of the session that keeps up with its reports.
    virtual void reportProgressToSession(const std::string& session, const ipc::Progress& progress) = 0;
    // One of the session's tasks ended (downloaded or failed).
    virtual void sessionTaskEnded(const std::string& session) = 0;
  };

  // Takes the journal's pending tasks; those that were running wait to run again. Schedules
  // before each of the loop's waits and when a back-off ends.
  TaskTable(const ServiceOptions& options, std::shared_ptr<Journal> journal, std::string temporaryDirectory,
            Reporter& reporter, EventLoop& loop);
  ~TaskTable() override;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // --- what clients ask ------------------------------------------------------------------------

  // What a client of the session hears after its hello: the welcome, then the resumptions no
  // client has heard of, the progress of running tasks and the ends not yet acknowledged, then
  // eventsDone.
  std::vector<ipc::Message> greeting(const std::string& session);
  // Takes on a download; the answer, when there is one at once (a refusal, the end of a task
  // another process of the session saw through, or a finish whose delivery was paused). A resume
  // of a paused task looks at once whether it may go on. A new key for a URL the session already
  // transfers follows that task instead of starting a second transfer of the same file: it hears
  // everything the task's own key hears, and any of its keys acknowledges its end. Followers live
  // in memory only; after a restart their clients resume again and follow again.
  std::optional<ipc::Message> resume(const std::string& session, const ipc::Resume& request);
  // A client's delegate could not store the finished file of the task (no space, or its folder
  // cannot be written): the file stays, the session's clients hear of the pause, and the finish
  // is delivered again after the recheck interval, at every hello and at a resume of the task.
  void deferDelivery(const std::string& session, const ipc::Paused& request);
  // The user pauses the task: a transfer under way stops, the partial file and its validators
  // stay, and the journal keeps it suspended until a resume of its key, across restarts. The
  // session's clients hear `paused` with kPausedByUser. Only a waiting or running task pauses.
  void suspend(const std::string& session, const std::string& key);
  void cancel(const std::string& session, const std::string& key);
  // The end is taken: a downloaded task is done for good; a failed one is kept and listed in
  // every welcome of the session (its end never sent again) until its URL is started again in the
  // session, it is cancelled, or thirty days after the failure.
  void acknowledge(const std::string& session, const std::string& key);
  // The options' disk reserve changed: transfers under way look at their room again at their
  // next write, and tasks paused for want of space look again at once.
  void diskReserveChanged();

  // --- the loop --------------------------------------------------------------------------------

  DownloadEngine& engine() { return *engine_; }

  std::size_t size() const { return tasks_.size(); }
  bool hasUnfinished() const;
  bool sessionHasUnfinished(const std::string& session) const;
  bool sessionAwaitsDelivery(const std::string& session) const;

 private:
  // Starts the waiting tasks whose back-off has passed, as far as each session's share allows.
  void schedule();
  // Drops the taken failures past their lifetime.
  void forgetOldFailures();
  void recordUnrecorded();
  // When the next back-off ends.
  std::optional<Clock::time_point> nextRetry() const;
  JournalTask* find(const std::string& session, const std::string& key);
  // The task `key` follows, or the unfinished or downloaded task of `url` a new key would follow
  // (a failed one is not: a new request of its URL tries again).
  JournalTask* followedBy(const std::string& session, const std::string& key);
  JournalTask* transferOf(const std::string& session, const std::string& url);
  // Sends `message` (about `task`) to its own key, unless that one was cancelled, and as copies
  // for each key that follows it.
  void tell(const JournalTask& task, const ipc::Message& message);
  std::vector<ipc::Message> copiesForFollowers(const JournalTask& task, const ipc::Message& message) const;
  JournalTask* live(std::int64_t taskId);
  // Records the task's final state (cancelled or delivered) and forgets it with all that is kept
  // beside it.
  void retire(JournalTask& task);
  // What a client is told the task has written: the last report, else the journal's count.
  std::int64_t reportedWritten(const JournalTask& task) const;
  void fail(JournalTask& task, const foundation::ErrorRef& error);
  // Stops the task with its bytes and validators kept; it is tried again after the recheck
  // interval (or at a resume), and the session's clients hear why unless they already have.
  void pause(JournalTask& task, const foundation::ErrorRef& reason);
  void setPaused(JournalTask& task, ipc::Paused message);
  // Tells the session's clients what the task is doing now, unless they heard it already.
  void announce(const JournalTask& task, ipc::TaskActivity activity);
  // What a client that connects now is told the task is doing, when it was told anything.
  std::optional<ipc::TaskActivity> currentActivity(const JournalTask& task) const;
  void ended(JournalTask& task);

  void transferDidReceiveResponse(const TransferReport& report) override;
  void transferDidResumeAtOffset(std::int64_t taskId, std::int64_t offset, std::int64_t expected) override;
  void transferDidWriteData(const TransferReport& report, std::int64_t bytesWritten) override;
  void transferDidCheckpoint(const TransferReport& report) override;
  void transferDidEnd(const TransferReport& report, const DownloadEngine::Outcome& outcome) override;

  const ServiceOptions& options_;  // the service's, which outlives this
  std::shared_ptr<Journal> journal_;
  std::string temporaryDirectory_;
  Reporter& reporter_;
  std::unique_ptr<DownloadEngine> engine_;
  std::map<std::int64_t, JournalTask> tasks_;  // neither delivered nor cancelled
  std::map<std::int64_t, Clock::time_point> notBefore_;
  // Resumptions no client has heard of yet (the service restarted before its clients came back).
  std::map<std::int64_t, ipc::ResumedAt> unheardResumes_;
  // Paused tasks (waiting ones, and downloaded ones whose delivery was paused) and why.
  std::map<std::int64_t, ipc::Paused> paused_;
  // The bytes of each running transfer as last reported (the journal's count lags it by a
  // checkpoint), for the welcome of a client that connects meanwhile.
  std::map<std::int64_t, std::int64_t> reportedWritten_;
  // What each unfinished task that is not paused was last announced to be doing (queued,
  // running, or retrying after a failed attempt, with its reason).
  std::map<std::int64_t, ipc::TaskActivity> activities_;
  // Resumes the journal had no room to record, by session and key: asked again at each recheck.
  std::map<std::pair<std::string, std::string>, std::string> unrecorded_;
  std::optional<Clock::time_point> unrecordedDue_;
  struct Followers {
    std::vector<std::string> keys;
    bool ownerCancelled = false;  // the task's own key was cancelled while others followed it
  };
  std::map<std::int64_t, Followers> followers_;
};

}  // namespace transfer
