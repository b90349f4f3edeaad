/*
 * Blocks the main thread until a descriptor is readable, through the registered pump if there is
 * one, else in poll with no timeout.
 */
#include "foundation/MainThreadWait.h"

#include <poll.h>

#include <cerrno>

#include "foundation/Dispatch.h"

namespace foundation {

namespace {
MainThreadWait::Pump& pump() {
  static MainThreadWait::Pump instance;
  return instance;
}
}  // namespace

void MainThreadWait::setPump(Pump newPump) {
  assertMainThread();
  pump() = std::move(newPump);
}

bool MainThreadWait::hasPump() {
  return static_cast<bool>(pump());
}

MainThreadWaitResult MainThreadWait::waitUntilReadable(const std::vector<int>& fds) {
  assertMainThread();
  // A copy: the pump may be replaced while it runs.
  if (Pump current = pump()) return current(fds);
  std::vector<pollfd> polled;
  for (int fd : fds)
    polled.push_back(pollfd{fd, POLLIN, 0});
  // A signal only restarts the wait. Without a pump the result is never cancelled.
  while (::poll(polled.data(), polled.size(), -1) < 0 && errno == EINTR) {
  }
  return MainThreadWaitResult::ready;
}

}  // namespace foundation
