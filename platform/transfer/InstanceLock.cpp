/*
 * Opens the lock file, creating it if needed, and tries flock without waiting; the returned object
 * keeps the descriptor the lock hangs on.
 */
#include "transfer/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace transfer {

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& path) {
  auto opened = foundation::openRegularFile(path, O_RDWR | O_CREAT);
  if (!opened) return nullptr;
  foundation::FileDescriptor fd = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

}  // namespace transfer
