#include "transfer/TaskTable.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "foundation/URL.h"
#include "http/URLError.h"
#include "http/URLRules.h"

namespace transfer {

using foundation::Error;
using foundation::ErrorRef;
using foundation::NSLog;

namespace {

bool isWebURL(const std::string& text) {
  auto url = foundation::URL::URLWithString(text);
  return url && http::isLoadableURL(*url, http::HostRule::required);
}

// The same message about another key of the task.
ipc::Message rekeyed(const ipc::Message& message, const std::string& key) {
  ipc::Message copy = message;
  std::visit(
      [&](auto& typed) {
        if constexpr (requires { typed.task; }) typed.task = key;
      },
      copy);
  return copy;
}

// A task's state as a welcome gives it. The table holds no delivered or cancelled task, so none
// is ever welcomed; were one, a client would take it as under way, as it takes a name it does not
// know.
ipc::TaskState wireState(TaskState state) {
  switch (state) {
    case TaskState::waiting:
    case TaskState::suspended:  // its pause follows the welcome
      return ipc::TaskState::waiting;
    case TaskState::running:
      return ipc::TaskState::running;
    case TaskState::downloaded:
      return ipc::TaskState::downloaded;
    case TaskState::failed:
    case TaskState::failedTaken:
      return ipc::TaskState::failed;
    case TaskState::delivered:
    case TaskState::cancelled:
      break;
  }
  return ipc::TaskState::unknown;
}

ipc::Paused userPause(const JournalTask& task) {
  return {task.key, ipc::kPausedByUser, "paused"};
}

ipc::Message endMessage(const JournalTask& task) {
  if (task.state == TaskState::failed)
    return ipc::Failed{task.key, task.errorDomain, task.errorCode, task.errorMessage};
  if (::access(task.tempPath.c_str(), F_OK) == 0) return ipc::Finished{task.key, task.tempPath};
  // An earlier delivery's delegate took the file and its process ended before acknowledging.
  return ipc::Completed{task.key};
}

// How long a failure a client took is still listed.
constexpr std::chrono::seconds kKeptFailureLifetime = std::chrono::hours(24 * 30);

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TaskTable::TaskTable(const ServiceOptions& options, std::shared_ptr<Journal> journal,
                     std::string temporaryDirectory, Reporter& reporter, EventLoop& loop)
    : options_(options),
      journal_(std::move(journal)),
      temporaryDirectory_(std::move(temporaryDirectory)),
      reporter_(reporter),
      engine_(std::make_unique<DownloadEngine>(
          *this, EngineLimits{.diskReserve = options.diskReserve, .stallTime = options.stallTime})) {
  for (auto& task : journal_->pendingTasks()) {
    if (task.state == TaskState::running) task.state = TaskState::waiting;
    if (task.state == TaskState::suspended) paused_[task.id] = userPause(task);
    tasks_[task.id] = task;
  }
  forgetOldFailures();
  loop.beforeEachWait([this] { schedule(); });
  loop.addTimer([this] { return nextRetry(); }, [this] { schedule(); });
}

TaskTable::~TaskTable() {
  engine_.reset();
}

// --- what clients ask ----------------------------------------------------------------------

JournalTask* TaskTable::find(const std::string& session, const std::string& key) {
  for (auto& [id, task] : tasks_)
    if (task.session == session && task.key == key) return &task;
  return nullptr;
}

JournalTask* TaskTable::followedBy(const std::string& session, const std::string& key) {
  for (auto& [id, followers] : followers_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.session != session) continue;
    if (std::find(followers.keys.begin(), followers.keys.end(), key) != followers.keys.end())
      return &it->second;
  }
  return nullptr;
}

// A downloaded task is followed only while its file is still here: once an earlier delegate took
// it (and its process ended before acknowledging), a new request needs a transfer of its own.
JournalTask* TaskTable::transferOf(const std::string& session, const std::string& url) {
  for (auto& [id, task] : tasks_)
    if (task.session == session && task.url == url &&
        (task.isUnfinished() ||
         (task.state == TaskState::downloaded && ::access(task.tempPath.c_str(), F_OK) == 0)))
      return &task;
  return nullptr;
}

std::vector<ipc::Message> TaskTable::copiesForFollowers(const JournalTask& task,
                                                        const ipc::Message& message) const {
  std::vector<ipc::Message> copies;
  auto it = followers_.find(task.id);
  if (it == followers_.end()) return copies;
  for (const auto& key : it->second.keys)
    copies.push_back(rekeyed(message, key));
  return copies;
}

void TaskTable::tell(const JournalTask& task, const ipc::Message& message) {
  auto it = followers_.find(task.id);
  bool progress = std::holds_alternative<ipc::Progress>(message);
  auto send = [&](const ipc::Message& m) {
    if (progress)
      reporter_.reportProgressToSession(task.session, std::get<ipc::Progress>(m));
    else
      reporter_.reportToSession(task.session, m);
  };
  if (it == followers_.end() || !it->second.ownerCancelled) send(message);
  for (const auto& copy : copiesForFollowers(task, message))
    send(copy);
}

std::int64_t TaskTable::reportedWritten(const JournalTask& task) const {
  auto it = reportedWritten_.find(task.id);
  return it != reportedWritten_.end() ? std::max(it->second, task.written) : task.written;
}

void TaskTable::forgetOldFailures() {
  std::int64_t oldest = secondsNow() - kKeptFailureLifetime.count();
  std::vector<std::int64_t> old;
  for (const auto& [id, task] : tasks_)
    if (task.state == TaskState::failedTaken && task.failedAt < oldest) old.push_back(id);
  for (std::int64_t id : old) {
    tasks_.at(id).state = TaskState::cancelled;
    retire(tasks_.at(id));
  }
}

std::vector<ipc::Message> TaskTable::greeting(const std::string& session) {
  forgetOldFailures();
  std::vector<ipc::TaskInfo> infos;
  std::vector<const JournalTask*> mine;
  for (const auto& [id, task] : tasks_) {
    if (task.session != session) continue;
    mine.push_back(&task);
    infos.push_back({task.key, task.url, wireState(task.state), reportedWritten(task), task.expected});
    if (task.state == TaskState::failedTaken)
      infos.back().failure =
          ipc::KeptFailure{task.errorDomain, task.errorCode, task.errorMessage, task.failedAt};
  }
  std::size_t omitted = 0;
  std::vector<ipc::Message> messages = ipc::welcomeMessages(std::move(infos), &omitted);
  if (omitted > 0) NSLog("transfer service: %zu task(s) too large for a welcome left out", omitted);
  for (const JournalTask* task : mine) {
    if (auto it = unheardResumes_.find(task->id); it != unheardResumes_.end()) {
      messages.emplace_back(it->second);
      unheardResumes_.erase(it);
    }
    if (std::int64_t written = reportedWritten(*task); task->state == TaskState::running && written > 0) {
      messages.emplace_back(ipc::Progress{task->key, 0, written, task->expected});
    } else if (task->awaitsDelivery()) {
      // A paused delivery too: the client tries to store the file again.
      messages.push_back(endMessage(*task));
      for (auto& copy : copiesForFollowers(*task, messages.back()))
        messages.push_back(std::move(copy));
    } else if (auto paused = paused_.find(task->id); paused != paused_.end()) {
      messages.emplace_back(paused->second);
    } else if (auto activity = currentActivity(*task)) {
      messages.emplace_back(*activity);
    }
  }
  messages.emplace_back(ipc::EventsDone{});
  return messages;
}

std::optional<ipc::Message> TaskTable::resume(const std::string& session, const ipc::Resume& request) {
  if (JournalTask* known = find(session, request.task)) {
    if (!paused_.count(known->id)) return std::nullopt;
    if (known->state == TaskState::suspended) {
      // The user's pause ends: the task waits for a slot and continues its partial file.
      known->state = TaskState::waiting;
      journal_->updateTask(*known);
      paused_.erase(known->id);
      notBefore_.erase(known->id);
      NSLog("transfer of %@ resumed", http::loggableURLString(known->url));
      return std::nullopt;
    }
    if (known->state == TaskState::downloaded) {
      notBefore_[known->id] = Clock::now() + options_.pauseRecheck;
      return endMessage(*known);
    }
    notBefore_.erase(known->id);
    return std::nullopt;
  }
  if (followedBy(session, request.task)) return std::nullopt;
  if (request.url.size() > ipc::kMaxURLBytes) {
    NSLog("transfer service: refusing %@: the URL is longer than %zu bytes",
          http::loggableURLString(request.url), ipc::kMaxURLBytes);
    return ipc::Failed{request.task, Error::kURLDomain, Error::badURL,
                       "the URL is longer than " + std::to_string(ipc::kMaxURLBytes) + " bytes"};
  }
  if (!isWebURL(request.url)) {
    NSLog("transfer service: refusing %@: unsupported scheme", http::loggableURLString(request.url));
    return ipc::Failed{request.task, Error::kURLDomain, Error::unsupportedURL,
                       "unsupported URL: only http and https are downloaded"};
  }
  // Another process of the session (a second instance of the application on this container)
  // asks for a file already on its way: one transfer, one file, followed by both.
  if (JournalTask* transfer = transferOf(session, request.url)) {
    followers_[transfer->id].keys.push_back(request.task);
    NSLog("transfer service: a second request of %@ follows the transfer under way",
          http::loggableURLString(request.url));
    if (transfer->awaitsDelivery()) return rekeyed(endMessage(*transfer), request.task);
    return std::nullopt;
  }
  // A new start of a URL that failed is the failure's end.
  std::vector<std::int64_t> taken;
  for (const auto& [id, kept] : tasks_)
    if (kept.session == session && kept.url == request.url && kept.state == TaskState::failedTaken)
      taken.push_back(id);
  for (std::int64_t id : taken) {
    tasks_.at(id).state = TaskState::cancelled;
    retire(tasks_.at(id));
  }
  auto task = journal_->findOrInsertTask(session, request.task, request.url);
  unrecorded_.erase({session, request.task});
  if (!task) {
    NSLog("transfer service: cannot journal a new task: %s", journal_->lastError());
    // A full disk passes: the task is asked for again at each recheck.
    if (journal_->lastErrorWasFull()) {
      unrecorded_[{session, request.task}] = request.url;
      if (!unrecordedDue_) unrecordedDue_ = Clock::now() + options_.pauseRecheck;
      return ipc::Paused{request.task, ENOSPC, "no space"};
    }
    return ipc::Failed{request.task, Error::kTransferDomain, 1,
                       "the transfer service cannot record the task"};
  }
  // It ended in another process of the session; this one only needs to hear that it ended.
  if (task->state == TaskState::delivered) return ipc::Completed{task->key};
  if (task->state == TaskState::cancelled)
    return ipc::Failed{task->key, Error::kURLDomain, Error::cancelled, "cancelled"};
  if (task->tempPath.empty()) {
    // Unguessable, so that nothing can be put in its place ahead; the journal keeps the name.
    task->tempPath =
        temporaryDirectory_ + "/" + std::to_string(task->id) + "-" + foundation::randomHex(8) + ".download";
    journal_->updateTask(*task);
  }
  tasks_[task->id] = *task;
  return std::nullopt;
}

void TaskTable::suspend(const std::string& session, const std::string& key) {
  JournalTask* task = find(session, key);
  if (!task || !task->isUnfinished()) return;
  // What the journal counts is on disk; the transfer continues from there.
  engine_->cancel(task->id);
  reportedWritten_.erase(task->id);
  notBefore_.erase(task->id);
  task->state = TaskState::suspended;
  journal_->updateTask(*task);
  NSLog("transfer of %@ paused by the user", http::loggableURLString(task->url));
  setPaused(*task, userPause(*task));
}

void TaskTable::cancel(const std::string& session, const std::string& key) {
  unrecorded_.erase({session, key});
  JournalTask* task = find(session, key);
  bool owner = task != nullptr;
  if (!task) task = followedBy(session, key);
  if (!task || task->awaitsDelivery()) return;
  if (auto it = followers_.find(task->id); it != followers_.end()) {
    auto& keys = it->second.keys;
    if (owner)
      it->second.ownerCancelled = true;
    else
      keys.erase(std::find(keys.begin(), keys.end(), key));
    // Others still want the file: the transfer goes on for them.
    if (!keys.empty() || !it->second.ownerCancelled) return;
    followers_.erase(it);
  }
  engine_->cancel(task->id);
  ::unlink(task->tempPath.c_str());
  task->state = TaskState::cancelled;
  retire(*task);
}

void TaskTable::acknowledge(const std::string& session, const std::string& key) {
  JournalTask* task = find(session, key);
  if (!task) task = followedBy(session, key);
  if (!task || !task->awaitsDelivery()) return;
  followers_.erase(task->id);
  if (!task->tempPath.empty()) ::unlink(task->tempPath.c_str());
  if (task->state == TaskState::failed) {
    // Every process of the session still lists it, until its URL starts again, a cancel or its
    // lifetime ends it; none is told of its end again.
    task->state = TaskState::failedTaken;
    journal_->updateTask(*task);
    return;
  }
  task->state = TaskState::delivered;
  retire(*task);
}

void TaskTable::diskReserveChanged() {
  engine_->setDiskReserve(options_.diskReserve);
  for (const auto& [id, paused] : paused_)
    if (paused.errorCode == ENOSPC && tasks_.at(id).state == TaskState::waiting) notBefore_.erase(id);
}

void TaskTable::retire(JournalTask& task) {
  journal_->updateTask(task);
  std::int64_t id = task.id;
  unheardResumes_.erase(id);
  paused_.erase(id);
  activities_.erase(id);
  reportedWritten_.erase(id);
  notBefore_.erase(id);
  tasks_.erase(id);  // `task` with it
}

void TaskTable::deferDelivery(const std::string& session, const ipc::Paused& request) {
  JournalTask* task = find(session, request.task);
  if (!task || task->state != TaskState::downloaded) return;
  NSLog("delivery of %@ paused: %@", http::loggableURLString(task->url), request.reason);
  notBefore_[task->id] = Clock::now() + options_.pauseRecheck;
  setPaused(*task, request);
}

// --- the engine's reports ------------------------------------------------------------------

JournalTask* TaskTable::live(std::int64_t taskId) {
  auto it = tasks_.find(taskId);
  return it == tasks_.end() ? nullptr : &it->second;
}

namespace {

// What the engine learnt of the response: the size, where it stands and its validators.
void adoptResponse(JournalTask& task, const TransferReport& report) {
  task.written = report.written;
  task.expected = report.expected;
  task.etag = report.etag;
  task.lastModified = report.lastModified;
}

}  // namespace

void TaskTable::transferDidReceiveResponse(const TransferReport& report) {
  JournalTask* task = live(report.taskId);
  if (!task) return;
  adoptResponse(*task, report);
  reportedWritten_.erase(task->id);
  // Losing this to a power cut is harmless: the file's length and its validator are checked again.
  journal_->updateTask(*task, Journal::Sync::progress);
}

void TaskTable::transferDidResumeAtOffset(std::int64_t taskId, std::int64_t offset, std::int64_t expected) {
  JournalTask* task = live(taskId);
  if (!task) return;
  ipc::ResumedAt message{task->key, offset, expected};
  if (!reporter_.sessionHasClient(task->session)) {
    unheardResumes_[taskId] = message;
    return;
  }
  tell(*task, message);
}

void TaskTable::transferDidWriteData(const TransferReport& report, std::int64_t bytesWritten) {
  JournalTask* task = live(report.taskId);
  if (!task) return;
  paused_.erase(task->id);  // bytes flow again
  // The journal keeps the last flushed count; the live count is for reports only.
  reportedWritten_[task->id] = report.written;
  tell(*task, ipc::Progress{task->key, bytesWritten, report.written, report.expected});
}

void TaskTable::transferDidCheckpoint(const TransferReport& report) {
  JournalTask* task = live(report.taskId);
  if (!task) return;
  task->written = report.written;
  task->expected = report.expected;
  // Bytes the journal cannot count would be fetched again after a restart: stop until it can.
  if (!journal_->updateTask(*task, Journal::Sync::progress) && journal_->lastErrorWasFull()) {
    engine_->cancel(task->id);
    pause(*task, Error::make(Error::kPOSIXDomain, ENOSPC, "no space"));
  }
}

void TaskTable::transferDidEnd(const TransferReport& report, const DownloadEngine::Outcome& outcome) {
  JournalTask* task = live(report.taskId);
  if (!task) return;
  adoptResponse(*task, report);
  reportedWritten_.erase(task->id);
  using Kind = DownloadEngine::Outcome::Kind;
  if (outcome.kind == Kind::paused) {
    pause(*task, outcome.error);
    return;
  }
  if (outcome.kind == Kind::finished) {
    foundation::crashPoint("after_fsync_before_journal");
    task->state = TaskState::downloaded;
    if (task->expected < 0) {
      NSLog("transfer of %@: size unknown, unverified (%lld bytes)", http::loggableURLString(task->url),
            static_cast<long long>(task->written));
      task->expected = task->written;
    }
    journal_->updateTask(*task);
    ended(*task);
    return;
  }
  if (outcome.kind == Kind::retry && task->attempts + 1 < options_.maxAttempts) {
    ++task->attempts;
    if (outcome.fromStart) {
      task->written = 0;
      task->etag.clear();
      task->lastModified.clear();
      if (::truncate(task->tempPath.c_str(), 0) != 0 && errno != ENOENT)
        NSLog("transfer of %@: cannot truncate the partial file: %s", http::loggableURLString(task->url),
              std::strerror(errno));
    }
    auto delay = options_.retryBase * (1LL << std::min<std::int64_t>(task->attempts - 1, 16));
    if (outcome.retryAfter) delay = std::max<std::chrono::milliseconds>(delay, *outcome.retryAfter);
    delay = std::min<std::chrono::milliseconds>(delay, options_.retryCap);
    task->state = TaskState::waiting;
    journal_->updateTask(*task);
    notBefore_[task->id] = Clock::now() + delay;
    ErrorRef why = outcome.error ? outcome.error : Error::make(Error::kURLDomain, Error::unknown, "failed");
    announce(*task, {task->key, ipc::Activity::retrying, delay.count(), why->domain(), why->code(),
                     why->localizedDescription()});
    NSLog("transfer of %@ failed (%@), retrying in %lld ms (attempt %lld of %d)",
          http::loggableURLString(task->url), outcome.error, static_cast<long long>(delay.count()),
          static_cast<long long>(task->attempts + 1), options_.maxAttempts);
    return;
  }
  fail(*task,
       outcome.error ? outcome.error : Error::make(Error::kURLDomain, Error::unknown, "transfer failed"));
}

void TaskTable::fail(JournalTask& task, const ErrorRef& error) {
  NSLog("transfer of %@ failed: %@", http::loggableURLString(task.url), error);
  if (!task.tempPath.empty()) ::unlink(task.tempPath.c_str());
  task.state = TaskState::failed;
  task.errorDomain = error->domain();
  task.errorCode = error->code();
  task.errorMessage = error->localizedDescription();
  task.failedAt = secondsNow();
  journal_->updateTask(task);
  ended(task);
}

void TaskTable::pause(JournalTask& task, const ErrorRef& reason) {
  task.state = TaskState::waiting;
  journal_->updateTask(task);
  notBefore_[task.id] = Clock::now() + options_.pauseRecheck;
  setPaused(task, {task.key, reason->code(), reason->localizedDescription()});
}

void TaskTable::setPaused(JournalTask& task, ipc::Paused message) {
  auto it = paused_.find(task.id);
  if (it != paused_.end() && it->second == message) return;  // heard already
  if (task.state == TaskState::waiting)
    NSLog("transfer of %@ paused: %@", http::loggableURLString(task.url), message.reason);
  paused_[task.id] = message;
  activities_.erase(task.id);  // the pause says what it does; a start after it is news again
  reporter_.reportToSession(task.session, message);
}

void TaskTable::announce(const JournalTask& task, ipc::TaskActivity activity) {
  auto it = activities_.find(task.id);
  if (it != activities_.end() && it->second == activity) return;
  activities_[task.id] = activity;
  tell(task, activity);
}

std::optional<ipc::TaskActivity> TaskTable::currentActivity(const JournalTask& task) const {
  auto it = activities_.find(task.id);
  if (it == activities_.end() || !task.isUnfinished()) return std::nullopt;
  ipc::TaskActivity activity = it->second;
  if (activity.activity == ipc::Activity::retrying) {
    auto due = notBefore_.find(task.id);
    auto left = due != notBefore_.end() ? due->second - Clock::now() : Clock::duration::zero();
    activity.retryInMs =
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  return activity;
}

// The end is journalled: the session's clients hear of it now, and every later client of the
// session at its hello, until one acknowledges it.
void TaskTable::ended(JournalTask& task) {
  activities_.erase(task.id);
  tell(task, endMessage(task));
  reporter_.sessionTaskEnded(task.session);
}

// --- scheduling ----------------------------------------------------------------------------

void TaskTable::recordUnrecorded() {
  unrecordedDue_.reset();
  auto requests = unrecorded_;
  for (const auto& [name, url] : requests) {
    const auto& [session, key] = name;
    // The client heard of the pause; from here on it hears of the transfer's progress.
    if (auto answer = resume(session, {key, url}); answer && !std::holds_alternative<ipc::Paused>(*answer))
      reporter_.reportToSession(session, *answer);
  }
}

void TaskTable::schedule() {
  auto now = Clock::now();
  if (unrecordedDue_ && *unrecordedDue_ <= now) recordUnrecorded();
  for (auto& [id, task] : tasks_) {
    auto due = notBefore_.find(id);
    if (due != notBefore_.end() && due->second > now) continue;
    if (task.state == TaskState::downloaded && due != notBefore_.end()) {
      // A paused delivery: the session's clients try to store the file again.
      due->second = now + options_.pauseRecheck;
      reporter_.reportToSession(task.session, endMessage(task));
      continue;
    }
    if (task.state != TaskState::waiting) continue;
    if (engine_->runningCount(task.session) >= options_.transfersPerSession) {
      // A paused task whose look is due stays paused until it gets a slot and its room is seen.
      if (!paused_.count(id)) announce(task, {task.key, ipc::Activity::queued, 0, "", 0, ""});
      continue;
    }
    notBefore_.erase(id);
    TransferRequest request{task.id,      task.session,  task.url,  task.tempPath,
                            task.written, task.expected, task.etag, task.lastModified};
    if (ErrorRef error = engine_->start(request)) {
      if (DownloadEngine::isPauseReason(error))
        pause(task, error);
      else
        fail(task, error);
      continue;
    }
    task.state = TaskState::running;
    if (!paused_.count(id)) announce(task, {task.key, ipc::Activity::running, 0, "", 0, ""});
  }
  // Ended tasks leave the table once acknowledged; failed starts stay until then.
}

std::optional<TaskTable::Clock::time_point> TaskTable::nextRetry() const {
  std::optional<Clock::time_point> next = unrecordedDue_;
  for (const auto& [id, due] : notBefore_)
    next = next ? std::min(*next, due) : due;
  return next;
}

bool TaskTable::hasUnfinished() const {
  for (const auto& [id, task] : tasks_)
    if (task.isUnfinished()) return true;
  return false;
}

bool TaskTable::sessionHasUnfinished(const std::string& session) const {
  for (const auto& [id, task] : tasks_)
    if (task.session == session && task.isUnfinished()) return true;
  return false;
}

bool TaskTable::sessionAwaitsDelivery(const std::string& session) const {
  for (const auto& [id, task] : tasks_)
    if (task.session == session && task.awaitsDelivery()) return true;
  return false;
}

}  // namespace transfer
