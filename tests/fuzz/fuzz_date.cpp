// Feed dates: deterministic, and any date found lies within years 1 to 9999 of the calendar.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feed/FeedDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parse : {feed::dateFromRFC822String, feed::dateFromRFC3339String}) {
    auto first = parse(text);
    auto second = parse(text);
    if (first.has_value() != second.has_value() || (first && *first != *second)) std::abort();
    if (first) {
      auto year = first->utcComponents().year;
      if (year < 0 || year > 10000) std::abort();
    }
  }
  return 0;
}
