#include "transfer/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace transfer {

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& path) {
  foundation::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return nullptr;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

}  // namespace transfer
