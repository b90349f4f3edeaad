// Placeholder until the client of the transfer service lands here: background sessions have no
// backend yet, so URLSession makes no tasks for them.

#include "net/detail/SessionBackend.h"

namespace net::detail {

std::shared_ptr<SessionBackend> makeBackgroundSessionBackend(const SessionContext&) {
  return nullptr;
}

}  // namespace net::detail
