#pragma once
// The downloads themselves: one libcurl multi handle that runs every active transfer on the
// service's single thread, writing each body into its task's temporary file in large writes, with
// every flush (the checkpoints', the final one) on a thread of its own, so that the service's
// thread only ever waits for the network. A transfer
// that continues a partial file asks with Range and If-Range and continues only on a 206 whose
// Content-Range starts at the offset and whose total matches; a 200 truncates and starts over; a
// 416 counts as complete only when its total equals the bytes on disk and the validator still
// matches. Redirects are followed over http and https only. One thread: the service's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"

namespace transfer {

struct WaitDescriptor {
  int fd = -1;
  short events = 0;
  short revents = 0;
};

// What a transfer starts from: the task it serves, where its body goes, and what is known of the
// body from earlier attempts (bytes on disk, size, validators).
struct TransferRequest {
  std::int64_t id = 0;  // the task's
  std::string session;
  std::string url;
  std::string tempPath;
  std::int64_t written = 0;
  std::int64_t expected = -1;  // -1 when unknown
  std::string etag;
  std::string lastModified;
};

// What the engine reports of a transfer: where its body stands and what the response said of it.
struct TransferReport {
  std::int64_t taskId = 0;
  std::int64_t written = 0;    // bytes in the file (flushed ones, in a checkpoint)
  std::int64_t expected = -1;  // the whole body's size, -1 when unknown
  std::string etag;
  std::string lastModified;
};

// How often a transfer reports progress and flushes its file for a journal checkpoint (after each
// flush step received or once the checkpoint interval has passed, whichever comes first, so that a
// kill loses about a step of a fast body and half a second of a slow one), and the free space no
// file grows into.
struct EngineLimits {
  std::chrono::milliseconds progressInterval{100};
  std::chrono::milliseconds checkpointInterval{500};
  std::int64_t flushStep = 1 << 20;
  // Bytes of its file system a body never uses; nullopt for the larger of 1 GiB and 5 % of it.
  std::optional<std::int64_t> diskReserve;
  // A body that brings fewer than 1 KiB a second for this long is given up (and retried).
  std::chrono::seconds stallTime{60};
};

class DownloadEngine {
 public:
  struct Outcome {
    // paused: the body cannot be stored for now (no space beyond the reserve, or its folder
    // cannot be written); the bytes on disk and the validators are kept for a later attempt.
    enum class Kind { finished, retry, failed, paused };
    Kind kind = Kind::failed;
    foundation::ErrorRef error;  // why, for retry, failed and paused (POSIX domain for paused)
    // For retry: the server's Retry-After, when it sent one.
    std::optional<std::chrono::seconds> retryAfter;
    // For retry: start from the first byte (the partial file does not belong to the answer).
    bool fromStart = false;
  };

  class Listener {
   public:
    virtual ~Listener() = default;
    // The response's validators and size are known (before any byte of it is written).
    virtual void transferDidReceiveResponse(const TransferReport& report) = 0;
    virtual void transferDidResumeAtOffset(std::int64_t taskId, std::int64_t offset,
                                           std::int64_t expected) = 0;
    virtual void transferDidWriteData(const TransferReport& report, std::int64_t bytesWritten) = 0;
    // The bytes counted in report.written are on disk (flushed); a good moment to journal them.
    virtual void transferDidCheckpoint(const TransferReport& report) = 0;
    // The transfer is over; the report says where its body ended.
    virtual void transferDidEnd(const TransferReport& report, const Outcome& outcome) = 0;
  };

  explicit DownloadEngine(Listener& listener, EngineLimits limits = EngineLimits());
  ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Starts the transfer into request.tempPath, continuing the partial file when the request has
  // a validator and bytes on disk. Fails (with an error) when the file cannot be opened, or with
  // ENOSPC when its file system has no room beyond the reserve for what is left of a body of
  // known size (or for any byte); isPauseReason tells these apart from lasting failures.
  foundation::ErrorRef start(const TransferRequest& request);
  // Whether a transfer stopped by `error` may go on once its condition clears: no space, or a
  // folder that cannot be written.
  static bool isPauseReason(const foundation::ErrorRef& error);
  // The reserve from now on (nullopt: the larger of 1 GiB and 5 % of the file system); each
  // transfer under way looks at its room again at its next write.
  void setDiskReserve(std::optional<std::int64_t> reserve);
  // Stops a running transfer without reporting its end.
  void cancel(std::int64_t taskId);
  bool isRunning(std::int64_t taskId) const;
  std::size_t runningCount() const;
  std::size_t runningCount(const std::string& session) const;

  // Waits up to `timeout` for the transfers' sockets or any of `extra`, then moves the transfers
  // on and reports what happened to the listener. `extra` gets its revents filled in.
  void wait(std::vector<WaitDescriptor>& extra, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transfer
