#pragma once
// The transfer service: owns the container's download journal, listens on a Unix-domain socket in
// the service's owner-only folder, accepts clients of its own user id only, runs the downloads
// and reports them to the clients of each session, and launches the application's background-
// events entry when a session's work ends while no client of it is connected. One per container
// (a lock file); it returns from run() once it has had no unfinished task and no client for the
// idle time. Single-threaded: everything runs on the thread that calls run().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Error.h"

namespace transfer {

struct ServiceOptions {
  std::string directory;  // the service's folder (journal, socket, lock, temporary files)
  std::chrono::milliseconds idleTime{std::chrono::seconds(60)};
  std::size_t transfersPerSession = 3;
  int maxAttempts = 5;
  std::chrono::milliseconds retryBase{std::chrono::seconds(2)};
  std::chrono::milliseconds retryCap{std::chrono::minutes(5)};
  std::chrono::seconds wakeLimit{60};
  // How long a session's ended work waits for a client of it before the application is woken.
  std::chrono::milliseconds wakeDelay{3000};
  // How often a paused task looks again whether its space or its folder is back.
  std::chrono::milliseconds pauseRecheck{std::chrono::seconds(30)};
  // Free space a download never uses; nullopt for the larger of 1 GiB and 5 % of its file system.
  std::optional<std::int64_t> diskReserve;
  // Connections at once; one more is closed as soon as it is accepted.
  std::size_t maxClients = 64;
  // A connection that has not said hello by then is closed.
  std::chrono::milliseconds helloTime{std::chrono::seconds(5)};
  // How long the listening socket rests when the service is out of descriptors.
  std::chrono::milliseconds acceptPause{250};
  // A body that brings fewer than 1 KiB a second for this long is given up and retried.
  std::chrono::seconds stallTime{60};

  // The defaults, with TIDEWELL_TRANSFER_IDLE_MS, TIDEWELL_TRANSFER_RETRY_MS,
  // TIDEWELL_TRANSFER_WAKE_SECONDS, TIDEWELL_TRANSFER_WAKE_DELAY_MS, TIDEWELL_TRANSFER_PAUSE_MS,
  // TIDEWELL_TRANSFER_HELLO_MS, TIDEWELL_TRANSFER_STALL_SECONDS and TIDEWELL_DISK_RESERVE (bytes)
  // applied.
  static ServiceOptions fromEnvironment(std::string directory);
};

class TransferService {
 public:
  // Takes the instance lock, opens the journal and binds the socket. Gives an error with code
  // EALREADY when another service holds the container.
  static foundation::Result<std::unique_ptr<TransferService>> start(ServiceOptions options);
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Serves until idle (or until a SIGTERM/SIGINT when handleSignals was called).
  void run();
  static void handleSignals();

  // Where a client finds the service of a folder.
  static std::string socketPath(const std::string& directory);

  struct Impl;

 private:
  explicit TransferService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transfer
