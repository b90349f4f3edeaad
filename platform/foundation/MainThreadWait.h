#pragma once
// How the main thread waits while code running on it is held (a synchronous feed load). The owner
// of the main thread (the UI toolkit) registers a pump: it waits for given descriptors and, in
// the meantime, keeps what the user sees alive (an overlay's spinner, a resize) and lets the
// user cancel (Esc). Nothing of the main queue runs during such a wait, so the code that waits
// sees no re-entrancy. Without a pump a wait is a plain poll(2). Main thread only.

#include <functional>
#include <vector>

namespace foundation {

enum class MainThreadWaitResult {
  ready,      // one of the descriptors is readable (or hung up)
  cancelled,  // the user asked to stop what the main thread waits for
};

class MainThreadWait {
 public:
  using Pump = std::function<MainThreadWaitResult(const std::vector<int>& fds)>;

  // Replaces the pump (an empty function removes it).
  static void setPump(Pump pump);
  static bool hasPump();
  // Waits until one of `fds` is readable, through the pump when there is one.
  static MainThreadWaitResult waitUntilReadable(const std::vector<int>& fds);
};

}  // namespace foundation
