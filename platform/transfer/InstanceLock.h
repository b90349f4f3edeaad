#pragma once
// One service per container: an exclusive, non-blocking flock on a lock file in the service's
// folder, held for the life of the process (the kernel drops it when the process dies, however it
// dies, so a killed service never leaves a stale lock). One thread at a time.

#include <memory>
#include <string>

#include "foundation/Posix.h"

namespace transfer {

class InstanceLock {
 public:
  // The lock, or nullptr when another process holds it (or the file cannot be opened).
  static std::unique_ptr<InstanceLock> acquire(const std::string& path);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(foundation::FileDescriptor fd) : fd_(std::move(fd)) {}
  foundation::FileDescriptor fd_;
};

}  // namespace transfer
