#include "transfer/DownloadEngine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "http/Curl.h"
#include "http/RedirectPolicy.h"
#include "http/Request.h"
#include "http/URLError.h"
#include "transfer/ResumeDecision.h"

namespace transfer {

using foundation::Error;
using foundation::ErrorRef;
using Clock = std::chrono::steady_clock;

namespace {

// Media are asked for as they are (no Accept-Encoding), so that sizes and byte ranges stay those
// of the file; a transfer stalled below 1 KiB/s for `stallTime` fails and is retried with Range.
http::Request mediaRequest(const std::string& url, std::chrono::seconds stallTime) {
  http::Request request;
  request.url = url;
  request.encoding = http::Encoding::identity;
  request.limits.stallBytesPerSecond = 1024;
  request.limits.stallTime = stallTime;
  return request;
}

// A transfer that ended with this libcurl result fails for good: a refused scheme, a bad URL,
// TLS and certificate failures and libcurl's own refusals (too many redirects) would come back
// the same; the network's troubles (time-outs, refused or lost connections) are worth a retry.
bool isPermanentFailure(CURLcode result) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return false;
    default:
      return result >= CURLE_SSL_CONNECT_ERROR && result <= CURLE_SSL_CLIENTCERT;
  }
}

ErrorRef urlError(long code, std::string description) {
  return Error::make(Error::kURLDomain, code, std::move(description));
}

// Bytes a body may still take on the file system of `fd`: what is available less the reserve
// (the larger of 1 GiB and 5 % of the file system, unless set), negative once the reserve is eaten
// into; nullopt when the file system does not say.
std::optional<std::int64_t> usableBytes(int fd, std::optional<std::int64_t> reserve) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  auto unit = static_cast<std::int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  auto size = static_cast<std::int64_t>(vfs.f_blocks) * unit;
  auto available = static_cast<std::int64_t>(vfs.f_bavail) * unit;
  return available - (reserve ? *reserve : std::max<std::int64_t>(std::int64_t{1} << 30, size / 20));
}

// Why a transfer that met `errnum` pauses instead of failing (the reason a client shows), or
// nullptr when it fails: a full file system, or a folder this service may not write.
ErrorRef pauseReason(int errnum) {
  if (errnum == ENOSPC || errnum == EDQUOT) return Error::make(Error::kPOSIXDomain, ENOSPC, "no space");
  if (errnum == EACCES || errnum == EPERM || errnum == EROFS)
    return Error::make(Error::kPOSIXDomain, EACCES, "permission denied");
  return nullptr;
}

}  // namespace

// Write-back and flushes run on a thread of their own, so that the service's loop keeps reading
// the network while the disk catches up. Each request works on a duplicate of the transfer's
// descriptor, so a transfer may end (and close its own) while a flush is under way.
class Flusher {
 public:
  enum class Kind { pace, final };
  struct Result {
    Kind kind = Kind::pace;
    std::int64_t taskId = 0;
    std::uint64_t generation = 0;
    std::int64_t synced = 0;  // pace: [0, synced) is on disk
    int error = 0;            // errno of a failed flush, 0 when it worked
  };

  explicit Flusher(CURLM* multi) : multi_(multi), thread_([this] { run(); }) {}
  ~Flusher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
    queue_.clear();  // closes the duplicates of the requests not taken
  }

  // Writes [syncFrom, syncTo) back, waits until it is on disk and reports that.
  void pace(int fd, std::int64_t syncFrom, std::int64_t syncTo, std::int64_t taskId,
            std::uint64_t generation) {
    submit({dupFd(fd), Kind::pace, syncFrom, syncTo, taskId, generation});
  }
  // Makes the whole file durable (fdatasync) and reports it.
  void final(int fd, std::int64_t taskId, std::uint64_t generation) {
    submit({dupFd(fd), Kind::final, 0, 0, taskId, generation});
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Result> out;
    out.swap(results_);
    return out;
  }

 private:
  struct Request {
    foundation::FileDescriptor fd;
    Kind kind;
    std::int64_t syncFrom;
    std::int64_t syncTo;
    std::int64_t taskId;
    std::uint64_t generation;
  };

  static foundation::FileDescriptor dupFd(int fd) {
    return foundation::FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }

  void submit(Request request) {
    if (!request.fd) {
      // Without a descriptor nothing is flushed; the transfer hears so at once.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back({request.kind, request.taskId, request.generation, request.syncFrom, EMFILE});
      curl_multi_wakeup(multi_);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(request));
    }
    condition_.notify_one();
  }

  static Result perform(const Request& request) {
    Result result{request.kind, request.taskId, request.generation, request.syncFrom, 0};
    const int fd = request.fd.get();
    if (request.kind == Kind::final) {
      if (::fdatasync(fd) != 0) result.error = errno;
      return result;
    }
    constexpr unsigned kWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (request.syncTo > request.syncFrom) {
      if (::sync_file_range(fd, request.syncFrom, request.syncTo - request.syncFrom, kWait) == 0)
        result.synced = request.syncTo;
      else
        result.error = errno;
    }
    return result;
  }

  void run() {
    for (;;) {
      Request request;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      Result result = perform(request);
      request.fd.reset();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
      }
      curl_multi_wakeup(multi_);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Request> queue_;
  std::vector<Result> results_;
  bool stopping_ = false;
  // Must stay the last member: the constructor starts the thread, and run() uses the mutex,
  // condition and queue at once.
  std::thread thread_;
};

struct Transfer {
  TransferRequest task;  // as started, then kept up to date with the response and the bytes written
  http::EasyHandle easy;
  http::HeaderList headers;
  foundation::FileDescriptor fd;  // the temporary file
  std::int64_t offset = 0;        // where this attempt asked to start

  // The response being received (reset at each status line, so redirects do not count), and
  // what was decided of it before its first byte was stored.
  ResumeAnswer answer;
  std::optional<ResumeDecision> decision;
  int writeErrno = 0;
  // Bytes the body may still grow by before the free space is looked at again, and what was
  // written since the last look; room is -1 until the first look.
  std::int64_t room = -1;
  std::int64_t sinceLook = 0;

  // Body bytes received but not yet written to the file: libcurl hands a body over in pieces of
  // 16 KiB, and a few writes of a quarter megabyte cost the kernel much less than many small ones.
  std::unique_ptr<char[]> staged;
  std::size_t stagedSize = 0;

  bool accepts() const {
    return decision && writeErrno == 0 &&
           (decision->action == ResumeAction::store || decision->action == ResumeAction::append);
  }

  std::int64_t unreported = 0;
  Clock::time_point lastProgress{};
  Clock::time_point lastCheckpoint{};
  // Each flush request writes back everything received up to then (`kicked` is where the last
  // one reached) and waits for it on the flusher's thread; `synced` is what is known to be on disk.
  std::int64_t kicked = 0;
  std::int64_t synced = 0;
  bool flushInFlight = false;
  // Changes whenever the file is truncated, so that a flush of an earlier version never counts.
  std::uint64_t generation = 0;
  // Set once the response is over and the file is being made durable for the end it reports.
  std::optional<DownloadEngine::Outcome> ending;
  DownloadEngine::Impl* engine = nullptr;
};

struct DownloadEngine::Impl {
  Listener& listener;
  EngineLimits limits;
  http::MultiHandle multi;
  std::map<std::int64_t, std::unique_ptr<Transfer>> transfers;
  std::unique_ptr<Flusher> flusher;
  // Counts for the whole engine, so a task started again under the same id never shares a
  // generation with its earlier attempt.
  std::uint64_t generations = 0;

  Impl(Listener& l, EngineLimits lim) : listener(l), limits(lim) {}

  static TransferReport report(const Transfer& t) {
    return {t.task.id, t.task.written, t.task.expected, t.task.etag, t.task.lastModified};
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    readHeaderLine(static_cast<Transfer*>(user)->answer, std::string_view(data, size * count));
    return size * count;
  }

  // Looks at the final response once, before its first byte is stored.
  void decide(Transfer& t) {
    if (t.decision) return;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &t.answer.status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.answer.contentLength = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    ResumeState state{t.offset, t.task.expected, t.task.etag, t.task.lastModified};
    t.decision = decideResume(state, t.answer);
    switch (t.decision->action) {
      case ResumeAction::store:
        if (t.offset > 0 || t.task.written > 0) {
          if (::ftruncate(t.fd.get(), 0) != 0 || ::lseek(t.fd.get(), 0, SEEK_SET) != 0) {
            t.writeErrno = errno;
            return;
          }
        }
        t.offset = 0;
        t.task.written = 0;
        t.kicked = 0;
        t.synced = 0;
        t.generation = ++generations;
        t.flushInFlight = false;
        t.task.expected = t.decision->expected;
        t.task.etag = t.answer.etag;
        t.task.lastModified = t.answer.lastModified;
        listener.transferDidReceiveResponse(report(t));
        return;
      case ResumeAction::append:
        t.task.expected = t.decision->expected;
        if (!t.answer.etag.empty()) t.task.etag = t.answer.etag;
        if (!t.answer.lastModified.empty()) t.task.lastModified = t.answer.lastModified;
        listener.transferDidReceiveResponse(report(t));
        if (t.offset > 0) listener.transferDidResumeAtOffset(t.task.id, t.offset, t.task.expected);
        return;
      case ResumeAction::restart:
        foundation::NSLog("transfer of %@: %s; starting again from the first byte",
                          http::loggableURLString(t.task.url), t.decision->reason);
        return;
      case ResumeAction::complete:
      case ResumeAction::retry:
      case ResumeAction::fail:
        return;
    }
  }

  static constexpr std::size_t kStagingSize = 256 << 10;

  // Writes all of `data`, or as much as the file takes before an error (then writeErrno says
  // why); gives the bytes written.
  static std::size_t writeAll(Transfer& t, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(t.fd.get(), data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        t.writeErrno = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Writes the staged bytes to the file. On an error, the bytes received count only what the
  // file took, so that they still say where the file ends.
  static bool writeStaged(Transfer& t) {
    if (t.stagedSize == 0) return true;
    std::size_t done = writeAll(t, t.staged.get(), t.stagedSize);
    t.task.written -= static_cast<std::int64_t>(t.stagedSize - done);
    bool ok = done == t.stagedSize;
    t.stagedSize = 0;
    return ok;
  }

  // Where the file ends: the bytes received less those still staged.
  static std::int64_t fileEnd(const Transfer& t) {
    return t.task.written - static_cast<std::int64_t>(t.stagedSize);
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t total = size * count;
    t->engine->decide(*t);
    if (!t->accepts()) return 0;
    if (!t->engine->haveRoom(*t, static_cast<std::int64_t>(total))) {
      t->writeErrno = ENOSPC;
      return 0;
    }
    if (t->stagedSize + total > kStagingSize && !writeStaged(*t)) return 0;
    if (total >= kStagingSize) {
      std::size_t done = writeAll(*t, data, total);
      if (done < total) {
        t->task.written += static_cast<std::int64_t>(done);
        return 0;
      }
    } else {
      if (!t->staged) t->staged = std::make_unique<char[]>(kStagingSize);
      std::memcpy(t->staged.get() + t->stagedSize, data, total);
      t->stagedSize += total;
    }
    t->task.written += static_cast<std::int64_t>(total);
    t->unreported += static_cast<std::int64_t>(total);
    foundation::crashPoint("after_data_before_fsync");
    if (!t->engine->afterWrite(*t)) return 0;
    return total;
  }

  // Whether the body may grow by `bytes` and keep the reserve free. The free space is looked at
  // again every few megabytes (other files grow too) and whenever the room counted at the last
  // look runs out; at the first look, a body of known size must fit whole.
  bool haveRoom(Transfer& t, std::int64_t bytes) {
    constexpr std::int64_t kLookEvery = 4 << 20;
    bool first = t.room < 0 && t.sinceLook == 0;
    if (first || t.room < bytes || t.sinceLook >= kLookEvery) {
      auto usable = usableBytes(t.fd.get(), limits.diskReserve);
      // A file system that does not say is not limited here; a write there still meets ENOSPC.
      // Staged bytes are not in the file yet, but their room is taken.
      t.room = usable ? *usable - static_cast<std::int64_t>(t.stagedSize)
                      : std::numeric_limits<std::int64_t>::max() / 2;
      t.sinceLook = 0;
    }
    std::int64_t needed = bytes;
    if (first && t.task.expected >= 0) needed = std::max(bytes, t.task.expected - t.task.written);
    if (t.room < needed) return false;
    t.room -= bytes;
    t.sinceLook += bytes;
    return true;
  }

  // Reports progress now and then, and asks for a checkpoint of everything received (staged
  // bytes written out first) once a step has come in since the last one, or once the checkpoint
  // interval has passed with anything new: whichever comes first, so that a fast body is not
  // journalled a second's worth behind, nor a slow one left unjournalled.
  bool afterWrite(Transfer& t) {
    auto now = Clock::now();
    bool complete = t.task.expected >= 0 && t.task.written == t.task.expected;
    if (complete || now - t.lastProgress >= limits.progressInterval) {
      t.lastProgress = now;
      std::int64_t bytes = t.unreported;
      t.unreported = 0;
      listener.transferDidWriteData(report(t), bytes);
    }
    if (t.flushInFlight) return true;
    bool stepWritten = t.task.written - t.kicked >= limits.flushStep;
    bool due = now - t.lastCheckpoint >= limits.checkpointInterval && t.task.written > t.synced;
    if (!stepWritten && !due) return true;
    if (!writeStaged(t)) return false;
    std::int64_t end = fileEnd(t);
    flusher->pace(t.fd.get(), t.synced, end, t.task.id, t.generation);
    t.kicked = end;
    t.flushInFlight = true;
    t.lastCheckpoint = now;
    return true;
  }

  // A burst that ends between two reports would otherwise stay unreported until the next byte
  // comes, which for a stalled server is the stall limit: the bytes received since the last
  // report go out once its interval has passed, whether or not more arrive.
  std::optional<Clock::time_point> nextTrailingReport() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, t] : transfers)
      if (t->unreported > 0 && !t->ending)
        next = std::min(next.value_or(Clock::time_point::max()), t->lastProgress + limits.progressInterval);
    return next;
  }

  void sendTrailingReports() {
    auto now = Clock::now();
    std::vector<Transfer*> due;
    for (const auto& [id, t] : transfers)
      if (t->unreported > 0 && !t->ending && now - t->lastProgress >= limits.progressInterval)
        due.push_back(t.get());
    for (Transfer* t : due) {
      t->lastProgress = now;
      std::int64_t bytes = t->unreported;
      t->unreported = 0;
      listener.transferDidWriteData(report(*t), bytes);
    }
  }

  Outcome finish(Transfer& t, CURLcode result) {
    Outcome outcome;
    if (result == CURLE_OK) decide(t);

    if (t.writeErrno != 0) {
      outcome.error = pauseReason(t.writeErrno);
      outcome.kind = outcome.error ? Outcome::Kind::paused : Outcome::Kind::failed;
      if (!outcome.error) outcome.error = Error::posix(t.writeErrno, "cannot write the download");
      return outcome;
    }
    if (t.decision) {
      switch (t.decision->action) {
        case ResumeAction::restart:
          outcome.kind = Outcome::Kind::retry;
          outcome.fromStart = true;
          outcome.error = urlError(Error::badServerResponse, t.decision->reason);
          return outcome;
        case ResumeAction::complete:
          t.task.expected = t.decision->expected;
          outcome.kind = Outcome::Kind::finished;
          return outcome;
        case ResumeAction::retry:
          outcome.kind = Outcome::Kind::retry;
          outcome.retryAfter = t.decision->retryAfter;
          outcome.error = urlError(Error::badServerResponse, t.decision->reason);
          return outcome;
        case ResumeAction::fail:
          outcome.kind = Outcome::Kind::failed;
          outcome.error = Error::make(
              Error::kURLDomain, Error::badServerResponse, t.decision->reason,
              foundation::makeObject({{"statusCode", foundation::Value::integer(t.answer.status)}}));
          return outcome;
        case ResumeAction::store:
        case ResumeAction::append:
          break;
      }
    }
    if (auto refused = http::refusedRedirect(t.easy)) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = http::refusedRedirectError(t.task.url, *refused);
      return outcome;
    }
    if (result == CURLE_OK) {
      char* effective = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
      if (effective) http::noteRedirectDowngrade(t.task.url, effective);
      if (t.task.expected >= 0 && t.task.written != t.task.expected) {
        outcome.kind = Outcome::Kind::retry;
        outcome.error = urlError(Error::networkConnectionLost, "the body ended early");
        return outcome;
      }
      outcome.kind = Outcome::Kind::finished;
      return outcome;
    }
    outcome.error = http::errorForCurlResult(result, t.task.url, "");
    outcome.kind = isPermanentFailure(result) ? Outcome::Kind::failed : Outcome::Kind::retry;
    return outcome;
  }

  void remove(std::map<std::int64_t, std::unique_ptr<Transfer>>::iterator it) {
    curl_multi_remove_handle(multi.get(), it->second->easy.get());
    it->second->fd.reset();
    transfers.erase(it);
  }

  // Reports the end of a transfer whose response is over; `flushError` is the errno of the final
  // flush (a finished body that cannot be made durable fails).
  void end(std::map<std::int64_t, std::unique_ptr<Transfer>>::iterator it, int flushError) {
    Outcome outcome = *it->second->ending;
    if (outcome.kind == Outcome::Kind::finished && flushError != 0) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = Error::posix(flushError, "cannot flush the download");
    }
    TransferReport last = report(*it->second);
    remove(it);
    listener.transferDidEnd(last, outcome);
  }
};

DownloadEngine::DownloadEngine(Listener& listener, EngineLimits limits)
    : impl_(std::make_unique<Impl>(listener, limits)) {
  impl_->multi = http::makeMulti();
  impl_->flusher = std::make_unique<Flusher>(impl_->multi.get());
}

DownloadEngine::~DownloadEngine() {
  while (!impl_->transfers.empty())
    impl_->remove(impl_->transfers.begin());
  impl_->flusher.reset();
  impl_->multi.reset();
}

ErrorRef DownloadEngine::start(const TransferRequest& task) {
  auto t = std::make_unique<Transfer>();
  t->engine = impl_.get();
  t->task = task;
  // Anything but a regular file at the name (a FIFO would hold the open, and the whole service
  // with it, for ever) fails this task alone.
  auto opened = foundation::openRegularFile(task.tempPath, O_WRONLY | O_CREAT);
  if (!opened) {
    int errnum = static_cast<int>(opened.error()->code());
    if (ErrorRef reason = pauseReason(errnum)) return reason;
    if (errnum == EINVAL || errnum == ELOOP)
      return Error::make(Error::kPOSIXDomain, errnum, "the temporary file is not a regular file");
    return Error::posix(errnum, "cannot open the temporary file");
  }
  t->fd = std::move(*opened);
  struct stat st {};
  ::fstat(t->fd.get(), &st);
  const std::string validator = ifRangeValidator(task.etag, task.lastModified);
  bool hasValidator = !validator.empty();
  std::int64_t onDisk = static_cast<std::int64_t>(st.st_size);
  std::int64_t offset = hasValidator ? std::min(onDisk, task.written) : 0;
  if (offset < 0) offset = 0;
  if (::ftruncate(t->fd.get(), offset) != 0 || ::lseek(t->fd.get(), offset, SEEK_SET) != offset) {
    int error = errno;
    t->fd.reset();
    return Error::posix(error, "cannot prepare the temporary file");
  }
  // Not a byte is asked for while the file system has no room for the rest (of a body of unknown
  // size, for one byte); a body that is whole on disk needs none.
  auto usable = usableBytes(t->fd.get(), impl_->limits.diskReserve);
  std::int64_t rest = task.expected >= 0 ? task.expected - offset : 1;
  if (usable && rest > 0 && rest > *usable) {
    t->fd.reset();
    return pauseReason(ENOSPC);
  }
  t->offset = offset;
  t->task.written = offset;
  t->generation = ++impl_->generations;
  if (offset == 0) {
    t->task.etag.clear();
    t->task.lastModified.clear();
  }

  http::Request request = mediaRequest(task.url, impl_->limits.stallTime);
  if (offset > 0) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    request.headers.emplace_back("If-Range", validator);
  }
  t->easy = http::makeEasy();
  CURL* easy = t->easy.get();
  http::setUpRequest(easy, request, t->headers);
  // Large reads: fewer wake-ups and writes per megabyte on a fast link.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  auto now = Clock::now();
  t->lastProgress = now - impl_->limits.progressInterval;
  t->lastCheckpoint = now;
  curl_multi_add_handle(impl_->multi.get(), easy);
  impl_->transfers[task.id] = std::move(t);
  return nullptr;
}

bool DownloadEngine::isPauseReason(const ErrorRef& error) {
  if (!error || error->domain() != Error::kPOSIXDomain) return false;
  auto reason = pauseReason(static_cast<int>(error->code()));
  return reason && reason->code() == error->code();
}

void DownloadEngine::setDiskReserve(std::optional<std::int64_t> reserve) {
  impl_->limits.diskReserve = reserve;
  for (auto& [id, t] : impl_->transfers)
    if (t->room > 0) t->room = 0;  // no room counted: the next write looks
}

// The listener hears nothing about a cancelled transfer, and an unknown id is ignored.
void DownloadEngine::cancel(std::int64_t taskId) {
  auto it = impl_->transfers.find(taskId);
  if (it != impl_->transfers.end()) impl_->remove(it);
}

bool DownloadEngine::isRunning(std::int64_t taskId) const {
  return impl_->transfers.count(taskId) != 0;
}

std::size_t DownloadEngine::runningCount() const {
  return impl_->transfers.size();
}

std::size_t DownloadEngine::runningCount(const std::string& session) const {
  // A transfer whose file is being flushed for its end no longer holds a share of the network.
  std::size_t count = 0;
  for (const auto& [id, t] : impl_->transfers)
    if (t->task.session == session && !t->ending) ++count;
  return count;
}

void DownloadEngine::wait(std::vector<WaitDescriptor>& extra, std::chrono::milliseconds timeout) {
  std::vector<curl_waitfd> fds(extra.size());
  for (std::size_t i = 0; i < extra.size(); ++i) {
    fds[i].fd = extra[i].fd;
    fds[i].events = extra[i].events;
    fds[i].revents = 0;
  }
  if (auto trailing = impl_->nextTrailingReport()) {
    auto until = std::chrono::ceil<std::chrono::milliseconds>(*trailing - Clock::now());
    timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
  }
  int ready = 0;
  curl_multi_poll(impl_->multi.get(), fds.data(), static_cast<unsigned>(fds.size()),
                  static_cast<int>(timeout.count()), &ready);
  for (std::size_t i = 0; i < extra.size(); ++i)
    extra[i].revents = fds[i].revents;

  for (const auto& result : impl_->flusher->results()) {
    auto it = impl_->transfers.find(result.taskId);
    if (it == impl_->transfers.end() || it->second->generation != result.generation) continue;
    Transfer& t = *it->second;
    if (result.kind == Flusher::Kind::final) {
      impl_->end(it, result.error);
      continue;
    }
    t.flushInFlight = false;
    if (result.error != 0 || result.synced <= t.synced) continue;
    t.synced = result.synced;
    TransferReport flushed = Impl::report(t);
    flushed.written = t.synced;
    impl_->listener.transferDidCheckpoint(flushed);
  }

  int running = 0;
  curl_multi_perform(impl_->multi.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(impl_->multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    if (!raw) continue;
    CURLcode result = message->data.result;
    auto it = impl_->transfers.find(raw->task.id);
    if (it == impl_->transfers.end()) continue;
    Impl::writeStaged(*raw);
    Outcome outcome = impl_->finish(*raw, result);
    if (raw->unreported > 0) {
      impl_->listener.transferDidWriteData(Impl::report(*raw), raw->unreported);
      raw->unreported = 0;
    }
    curl_multi_remove_handle(impl_->multi.get(), raw->easy.get());
    raw->ending = outcome;
    // A finished body must be on disk before anyone hears of it, and a retry or a pause continues
    // from these bytes, as the journal will say: they end once the flusher has made the file durable.
    if (outcome.kind == Outcome::Kind::finished || outcome.kind == Outcome::Kind::retry ||
        outcome.kind == Outcome::Kind::paused)
      impl_->flusher->final(raw->fd.get(), raw->task.id, raw->generation);
    else
      impl_->end(it, 0);
  }
  impl_->sendTrailingReports();
}

}  // namespace transfer
