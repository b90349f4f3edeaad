#pragma once
// The system log: NSLog(format, args...) with the platform's "%@" (an object's description) and
// "%s" (a C string), plus %d, %ld, %lld, %u, %zu, %f and %%. One timestamped line per call,
// appended to Library/Logs/tidewell.log in the container and, while no full-screen UI owns the
// terminal, to standard error. Every field is cut to a sane length and its control characters are
// escaped, so outside text can never forge a line or reach the terminal. Safe from any thread;
// lines never interleave.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace foundation {

// One argument of a log line, turned to text where the call is made.
class LogArgument {
 public:
  LogArgument(const char* text);
  LogArgument(std::string_view text);
  LogArgument(const std::string& text);
  LogArgument(const ErrorRef& error);
  LogArgument(const Record& record);
  LogArgument(const URLRef& url);
  LogArgument(const URL& url);
  LogArgument(Date date);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogArgument(T value) : text_(std::to_string(value)) {}
  LogArgument(double value);
  LogArgument(bool value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void NSLogv(std::string_view format, std::span<const LogArgument> arguments);

template <class... Args>
void NSLog(std::string_view format, const Args&... args) {
  const LogArgument arguments[sizeof...(Args) + 1] = {LogArgument(args)..., LogArgument("")};
  NSLogv(format, std::span<const LogArgument>(arguments, sizeof...(Args)));
}

class Log {
 public:
  // Longest text a single field contributes to a line, in bytes, before it is cut with "…".
  static constexpr std::size_t kMaxFieldBytes = 2048;

  // Whether lines also go to standard error; the full-screen UI turns this off while it runs.
  static void setMirrorToStandardError(bool mirror);
  // The log file of the current container.
  static std::string filePath();
  // The formatted message (without timestamp) of a call, as NSLog would write it.
  static std::string format(std::string_view format, std::span<const LogArgument> arguments);
};

// Collects every message logged while it lives (tests assert on log lines with it).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  std::size_t count(std::string_view needle) const;

  void append(std::string line);  // called by the log

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace foundation
