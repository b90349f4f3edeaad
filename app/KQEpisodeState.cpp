#include "KQEpisodeState.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

struct Unit {
  double size;
  const char* name;
};
constexpr std::array<Unit, 4> kUnits{{{1.0, "B"}, {1e3, "kB"}, {1e6, "MB"}, {1e9, "GB"}}};

// The largest unit that `bytes` fills at least once.
const Unit& unitFor(std::int64_t bytes) {
  const Unit* chosen = &kUnits[0];
  for (const auto& unit : kUnits)
    if (static_cast<double>(bytes) >= unit.size) chosen = &unit;
  return *chosen;
}

// The number of `unit`s in `bytes`: one decimal below ten (none for plain bytes), none above.
std::string amount(std::int64_t bytes, const Unit& unit) {
  double value = static_cast<double>(std::max<std::int64_t>(bytes, 0)) / unit.size;
  char text[32];
  if (unit.size > 1.0 && value < 9.95)
    std::snprintf(text, sizeof text, "%.1f", value);
  else
    std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// "38 %  1.2/3.1 MB", or the bytes alone ("1.2 MB") while the size is unknown.
std::string progressText(std::int64_t bytes, std::int64_t expectedBytes) {
  std::int64_t received = std::max<std::int64_t>(bytes, 0);
  if (expectedBytes <= 0) return formatByteCount(received);
  // Both amounts in the unit of the whole size, so that "1.2/3.1 MB" reads as one figure.
  const Unit& unit = unitFor(expectedBytes);
  auto percent = std::clamp<std::int64_t>(received * 100 / expectedBytes, 0, 100);
  return std::to_string(percent) + " %  " + amount(received, unit) + "/" + amount(expectedBytes, unit) + " " +
         unit.name;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
  const Unit& unit = unitFor(bytes);
  return amount(bytes, unit) + " " + unit.name;
}

std::string KQEpisodeState::text(bool utf8, Clock::time_point now) const {
  switch (kind) {
    case Kind::none:
      return {};
    case Kind::queued:
      return "queued";
    case Kind::retrying: {
      // Whole seconds, rounded up, so that "retrying in 1 s" is the last word before the attempt.
      auto left = std::chrono::ceil<std::chrono::seconds>(retryAt - now).count();
      return left > 0 ? "retrying in " + std::to_string(left) + " s" : "retrying";
    }
    case Kind::failed:
      return "failed";
    case Kind::paused:
      if (!reason.empty()) return "paused: " + reason;
      return bytes >= 0 ? "paused  " + progressText(bytes, expectedBytes) : "paused";
    case Kind::cannotStore:
      return reason.empty() ? "cannot store" : "cannot store: " + reason;
    case Kind::stored: {
      std::string mark = utf8 ? "\u2713" : "ok";
      return bytes >= 0 ? mark + " " + formatByteCount(bytes) : mark;
    }
    case Kind::downloading:
      break;
  }
  return progressText(bytes, expectedBytes);
}
