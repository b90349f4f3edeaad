#pragma once
// Dates as feeds write them. RFC 822 layouts ("Sun, 19 May 2002 15:21:36 GMT", with or without
// weekday, seconds or zone) and RFC 3339 layouts ("2002-05-19T15:21:36Z", with fraction or
// offset, or a day alone, "2002-05-19", read as its midnight); text without a zone is read as
// GMT. Each function tries its own family first and the other family next, both from the
// upper-cased original text; nullopt when neither parses. Thread-safe: pure functions, no
// shared formatter.

#include <optional>
#include <string_view>

#include "foundation/Date.h"

namespace feed {

std::optional<foundation::Date> dateFromRFC822String(std::string_view text);
std::optional<foundation::Date> dateFromRFC3339String(std::string_view text);

}  // namespace feed
