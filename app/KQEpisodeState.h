#pragma once
// What an episode row says of its download in text, right-aligned on its first line, so that
// progress shows without colour too: "38 %  1.2/3.1 MB" while downloading ("1.2 MB" while the
// size is unknown), "✓ 31 MB" when stored, "failed" after a failed transfer, "paused: no space"
// for a paused one ("paused  1.2/3.1 MB" when the user paused it), "cannot store: permission denied" for one
// whose folder cannot be written, "queued" while it waits for a transfer slot, "retrying in 8 s" while it
// waits out the back-off after a failed attempt (counted down from the time of drawing). Sizes are decimal (1
// MB = 1,000,000 bytes), with one decimal below ten units. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <string>

struct KQEpisodeState {
  enum class Kind { none, downloading, stored, failed, paused, cannotStore, queued, retrying };
  using Clock = std::chrono::steady_clock;

  Kind kind = Kind::none;
  // Bytes so far (downloading, paused) or the stored file's size (stored); -1: not known.
  std::int64_t bytes = -1;
  // The whole size while downloading or paused; -1: not known.
  std::int64_t expectedBytes = -1;
  // Why a paused download waits ("no space", "permission denied"), or why the last attempt of a
  // retrying one failed ("could not connect").
  std::string reason;
  // retrying: when the next attempt is due.
  Clock::time_point retryAt{};

  static KQEpisodeState downloading(std::int64_t received, std::int64_t expected) {
    return {Kind::downloading, received, expected, {}, {}};
  }
  static KQEpisodeState stored(std::int64_t size) { return {Kind::stored, size, -1, {}, {}}; }
  static KQEpisodeState failed() { return {Kind::failed, -1, -1, {}, {}}; }
  static KQEpisodeState paused(std::string reason) { return {Kind::paused, -1, -1, std::move(reason), {}}; }
  // Paused by the user, with the bytes so far: "paused  1.2/3.1 MB".
  static KQEpisodeState suspended(std::int64_t received, std::int64_t expected) {
    return {Kind::paused, received, expected, {}, {}};
  }
  static KQEpisodeState cannotStore(std::string reason) {
    return {Kind::cannotStore, -1, -1, std::move(reason), {}};
  }
  static KQEpisodeState queued() { return {Kind::queued, -1, -1, {}, {}}; }
  static KQEpisodeState retrying(Clock::time_point retryAt, std::string reason) {
    return {Kind::retrying, -1, -1, std::move(reason), retryAt};
  }

  // The row's text; empty for none. `utf8` false: for a screen that takes no UTF-8 ("ok 31 MB").
  // `now` counts a retry's wait down.
  std::string text(bool utf8 = true, Clock::time_point now = Clock::now()) const;
  // Whether the text changes with the time alone (a retry's countdown).
  bool countsDown() const { return kind == Kind::retrying; }

  bool operator==(const KQEpisodeState&) const = default;
};

// "950 B", "12 kB", "1.2 MB", "31 MB", "4.7 GB".
std::string formatByteCount(std::int64_t bytes);
