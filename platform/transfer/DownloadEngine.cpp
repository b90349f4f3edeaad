#include "transfer/DownloadEngine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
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
// of the file; a stalled transfer fails after 60 s below 1 KiB/s and is retried with Range.
http::Request mediaRequest(const std::string& url) {
  http::Request request;
  request.url = url;
  request.encoding = http::Encoding::identity;
  request.limits.stallBytesPerSecond = 1024;
  request.limits.stallTime = std::chrono::seconds(60);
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

}  // namespace

// Write-back and checkpoint flushes run on a thread of their own, so that the service's loop
// keeps reading the network while the disk catches up. Each request works on a duplicate of the
// transfer's descriptor, so a transfer may end (and close its own) while a flush is under way.
class Flusher {
 public:
  struct Result {
    std::int64_t taskId = 0;
    std::uint64_t generation = 0;
    std::int64_t target = 0;
    bool ok = false;
  };

  explicit Flusher(CURLM* multi) : multi_(multi), thread_([this] { run(); }) {}
  ~Flusher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
    for (auto& request : queue_)
      ::close(request.fd);
  }

  // Starts write-back of [offset, offset + length) without waiting for it.
  void startWriteBack(int fd, std::int64_t offset, std::int64_t length) {
    submit({dupFd(fd), offset, length, false, 0, 0});
  }
  // Flushes [0, target) and reports it through results().
  void checkpoint(int fd, std::int64_t target, std::int64_t taskId, std::uint64_t generation) {
    submit({dupFd(fd), 0, target, true, taskId, generation});
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Result> out;
    out.swap(results_);
    return out;
  }

 private:
  struct Request {
    int fd;
    std::int64_t offset;
    std::int64_t length;
    bool wait;
    std::int64_t taskId;
    std::uint64_t generation;
  };

  static int dupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

  void submit(Request request) {
    if (request.fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(request);
    }
    condition_.notify_one();
  }

  void run() {
    for (;;) {
      Request request;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        request = queue_.front();
        queue_.pop_front();
      }
      unsigned flags = request.wait
                           ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
                           : SYNC_FILE_RANGE_WRITE;
      bool ok = ::sync_file_range(request.fd, request.offset, request.length, flags) == 0;
      ::close(request.fd);
      if (request.wait) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          results_.push_back({request.taskId, request.generation, request.length, ok});
        }
        curl_multi_wakeup(multi_);
      }
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Request> queue_;
  std::vector<Result> results_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Transfer {
  TransferRequest task;  // as started, then kept up to date with the response and the bytes written
  http::EasyHandle easy;
  http::HeaderList headers;
  int fd = -1;
  std::int64_t offset = 0;  // where this attempt asked to start

  // The response being received (reset at each status line, so redirects do not count), and
  // what was decided of it before its first byte was stored.
  ResumeAnswer answer;
  std::optional<ResumeDecision> decision;
  int writeErrno = 0;

  bool accepts() const {
    return decision && writeErrno == 0 &&
           (decision->action == ResumeAction::store || decision->action == ResumeAction::append);
  }

  std::int64_t unreported = 0;
  Clock::time_point lastProgress{};
  Clock::time_point lastCheckpoint{};
  // Write-back is started early, in steps, so that neither a checkpoint nor the final flush waits
  // for a whole file's worth of dirty pages: `kicked` is where write-back was last asked up to,
  // `ripe` is what had been asked for at the previous checkpoint (it had an interval to land).
  std::int64_t kicked = 0;
  std::int64_t ripe = 0;
  // Changes whenever the file is truncated, so that a flush of an earlier version never counts.
  std::uint64_t generation = 0;
  bool checkpointInFlight = false;
  DownloadEngine::Impl* engine = nullptr;
};

struct DownloadEngine::Impl {
  Listener& listener;
  EngineLimits limits;
  CURLM* multi = nullptr;
  std::map<std::int64_t, std::unique_ptr<Transfer>> transfers;
  std::unique_ptr<Flusher> flusher;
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
          if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) {
            t.writeErrno = errno;
            return;
          }
        }
        t.offset = 0;
        t.task.written = 0;
        t.kicked = 0;
        t.ripe = 0;
        t.generation = ++generations;
        t.checkpointInFlight = false;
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

  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t total = size * count;
    t->engine->decide(*t);
    if (!t->accepts()) return 0;
    std::size_t done = 0;
    while (done < total) {
      ssize_t n = ::write(t->fd, data + done, total - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        t->writeErrno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(n);
    }
    t->task.written += static_cast<std::int64_t>(total);
    t->unreported += static_cast<std::int64_t>(total);
    foundation::crashPoint("after_data_before_fsync");
    t->engine->afterWrite(*t);
    return total;
  }

  void afterWrite(Transfer& t) {
    auto now = Clock::now();
    bool complete = t.task.expected >= 0 && t.task.written == t.task.expected;
    if (complete || now - t.lastProgress >= limits.progressInterval) {
      t.lastProgress = now;
      std::int64_t bytes = t.unreported;
      t.unreported = 0;
      listener.transferDidWriteData(report(t), bytes);
    }
    constexpr std::int64_t kWritebackStep = 8 << 20;
    if (t.task.written - t.kicked >= kWritebackStep) {
      flusher->startWriteBack(t.fd, t.kicked, t.task.written - t.kicked);
      t.kicked = t.task.written;
    }
    if (!t.checkpointInFlight && now - t.lastCheckpoint >= limits.checkpointInterval) {
      t.lastCheckpoint = now;
      // Until a body reaches its first write-back step, all of it is small enough to flush.
      std::int64_t target = t.kicked > 0 ? t.ripe : t.task.written;
      if (target > 0) {
        t.checkpointInFlight = true;
        flusher->checkpoint(t.fd, target, t.task.id, t.generation);
      }
      t.ripe = t.kicked;
    }
  }

  Outcome finish(Transfer& t, CURLcode result) {
    Outcome outcome;
    if (result == CURLE_OK) decide(t);

    if (t.writeErrno != 0) {
      outcome.kind = Outcome::Kind::failed;
      if (t.writeErrno == ENOSPC || t.writeErrno == EDQUOT)
        outcome.error = Error::make(Error::kPOSIXDomain, t.writeErrno,
                                    "no space left on device while writing the download");
      else
        outcome.error = Error::posix(t.writeErrno, "cannot write the download");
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
    curl_multi_remove_handle(multi, it->second->easy.get());
    if (it->second->fd >= 0) ::close(it->second->fd);
    transfers.erase(it);
  }
};

DownloadEngine::DownloadEngine(Listener& listener, EngineLimits limits)
    : impl_(std::make_unique<Impl>(listener, limits)) {
  impl_->multi = curl_multi_init();
  impl_->flusher = std::make_unique<Flusher>(impl_->multi);
}

DownloadEngine::~DownloadEngine() {
  while (!impl_->transfers.empty())
    impl_->remove(impl_->transfers.begin());
  impl_->flusher.reset();
  curl_multi_cleanup(impl_->multi);
}

ErrorRef DownloadEngine::start(const TransferRequest& task) {
  auto t = std::make_unique<Transfer>();
  t->engine = impl_.get();
  t->task = task;
  t->fd = ::open(task.tempPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (t->fd < 0) return Error::posix(errno, "cannot open the temporary file");
  struct stat st {};
  ::fstat(t->fd, &st);
  const std::string validator = ifRangeValidator(task.etag, task.lastModified);
  bool hasValidator = !validator.empty();
  std::int64_t onDisk = static_cast<std::int64_t>(st.st_size);
  std::int64_t offset = hasValidator ? std::min(onDisk, task.written) : 0;
  if (offset < 0) offset = 0;
  if (::ftruncate(t->fd, offset) != 0 || ::lseek(t->fd, offset, SEEK_SET) != offset) {
    int error = errno;
    ::close(t->fd);
    return Error::posix(error, "cannot prepare the temporary file");
  }
  t->offset = offset;
  t->task.written = offset;
  t->generation = ++impl_->generations;
  if (offset == 0) {
    t->task.etag.clear();
    t->task.lastModified.clear();
  }

  http::Request request = mediaRequest(task.url);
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
  curl_multi_add_handle(impl_->multi, easy);
  impl_->transfers[task.id] = std::move(t);
  return nullptr;
}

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
  std::size_t count = 0;
  for (const auto& [id, t] : impl_->transfers)
    if (t->task.session == session) ++count;
  return count;
}

void DownloadEngine::wait(std::vector<WaitDescriptor>& extra, std::chrono::milliseconds timeout) {
  std::vector<curl_waitfd> fds(extra.size());
  for (std::size_t i = 0; i < extra.size(); ++i) {
    fds[i].fd = extra[i].fd;
    fds[i].events = extra[i].events;
    fds[i].revents = 0;
  }
  int ready = 0;
  curl_multi_poll(impl_->multi, fds.data(), static_cast<unsigned>(fds.size()),
                  static_cast<int>(timeout.count()), &ready);
  for (std::size_t i = 0; i < extra.size(); ++i)
    extra[i].revents = fds[i].revents;

  for (const auto& result : impl_->flusher->results()) {
    auto it = impl_->transfers.find(result.taskId);
    if (it == impl_->transfers.end() || it->second->generation != result.generation) continue;
    it->second->checkpointInFlight = false;
    if (!result.ok) continue;
    TransferReport flushed = Impl::report(*it->second);
    flushed.written = result.target;
    impl_->listener.transferDidCheckpoint(flushed);
  }

  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(impl_->multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    if (!raw) continue;
    CURLcode result = message->data.result;
    auto it = impl_->transfers.find(raw->task.id);
    if (it == impl_->transfers.end()) continue;
    Outcome outcome = impl_->finish(*raw, result);
    if (raw->unreported > 0) {
      impl_->listener.transferDidWriteData(Impl::report(*raw), raw->unreported);
      raw->unreported = 0;
    }
    // A retry continues from these bytes, and the journal will say so: they must be on disk.
    if (outcome.kind == Outcome::Kind::retry) ::fdatasync(raw->fd);
    if (outcome.kind == Outcome::Kind::finished && ::fdatasync(raw->fd) != 0) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = Error::posix(errno, "cannot flush the download");
    }
    TransferReport report = Impl::report(*raw);
    impl_->remove(it);
    impl_->listener.transferDidEnd(report, outcome);
  }
}

}  // namespace transfer
