/*
 * Turns a format and its already-stringified arguments into one escaped line, then writes it to
 * the log file, to standard error when mirroring is on, and to each live capture. Formatting and
 * timestamping happen before gLogMutex is taken; the writes and the hand-over to captures happen
 * under it. Captures register and unregister under that same mutex. Captures receive the bare
 * message, without timestamp, process id or newline.
 */
#include "foundation/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "foundation/Container.h"
#include "foundation/Posix.h"
#include "foundation/Text.h"

namespace foundation {
namespace {

std::atomic<bool> gMirror{true};
// Also guards gFile. It is not recursive, so nothing called while it is held may log. The lock
// order is this one first, then a capture's own mutex_.
std::mutex gLogMutex;  // one line at a time, to the file and to the captures
std::vector<LogCapture*> gCaptures;

struct LogFile {
  std::string path;
  FileDescriptor fd;
} gFile;

// Call with gLogMutex held. The path is worked out anew for each line, so a changed container path
// closes the old file and opens the new one. A failed open leaves the descriptor empty, so the
// next line tries again.
int logFd() {
  std::string path = Log::filePath();
  if (path != gFile.path || !gFile.fd) {
    gFile.fd.reset();
    makeDirectories(Container::logsPath());
    // A FIFO at the name would hold every process of the container at its first line.
    auto opened = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (opened) gFile.fd = std::move(*opened);
    gFile.path = path;
  }
  return gFile.fd.get();
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// UTC with milliseconds: 7000000 ns divided by 1000000 gives 7, printed as "007".
std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

}  // namespace

LogArgument::LogArgument(const char* text) : text_(text ? text : "(null)") {}
LogArgument::LogArgument(std::string_view text) : text_(text) {}
LogArgument::LogArgument(const std::string& text) : text_(text) {}
LogArgument::LogArgument(const ErrorRef& error) : text_(error ? error->description() : "(null)") {}
LogArgument::LogArgument(const Record& record) : text_(record ? record->description() : "(null)") {}
LogArgument::LogArgument(const URLRef& url) : text_(url ? url->absoluteString() : "(null)") {}
LogArgument::LogArgument(const URL& url) : text_(url.absoluteString()) {}
LogArgument::LogArgument(Date date) : text_(date.description()) {}
LogArgument::LogArgument(bool value) : text_(value ? "YES" : "NO") {}
LogArgument::LogArgument(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", value);
  text_ = buf;
}

std::string Log::format(std::string_view format, std::span<const LogArgument> arguments) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A conversion: skip flags, width and length modifiers up to the conversion letter.
    std::size_t j = i + 1;
    // Flags, width and precision are skipped, not applied: "%.2f" with 1.5 gives "1.500000". The
    // conversion letter is not checked against the argument either, since the argument is already
    // text.
    while (j < format.size() &&
           std::string_view("-+ #0123456789.lhzjt").find(format[j]) != std::string_view::npos)
      ++j;
    if (j == format.size()) {
      out += format.substr(i);
      break;
    }
    // Arguments are taken in order; surplus ones are ignored.
    if (next < arguments.size())
      out += escapeForLog(arguments[next++].text(), kMaxFieldBytes);
    else
      out += "(missing)";
    i = j;
  }
  // The second pass covers the literal text of the format and bounds the whole message.
  return escapeForLog(out, 4 * kMaxFieldBytes);
}

void NSLogv(std::string_view format, std::span<const LogArgument> arguments) {
  std::string message = Log::format(format, arguments);
  std::string line = timestamp() + " tidewell[" + std::to_string(::getpid()) + "] " + message + "\n";
  std::lock_guard lock(gLogMutex);
  int fd = logFd();
  if (fd >= 0) writeAll(fd, line);
  if (gMirror.load()) writeAll(STDERR_FILENO, line);
  for (auto* capture : gCaptures)
    capture->append(message);
}

void Log::setMirrorToStandardError(bool mirror) {
  gMirror.store(mirror);
}

std::string Log::filePath() {
  return Container::logsPath() + "/tidewell.log";
}

LogCapture::LogCapture() {
  std::lock_guard lock(gLogMutex);
  gCaptures.push_back(this);
}

// Taking the log's mutex makes destruction wait for a line being delivered, so NSLogv never
// appends to a destroyed capture.
LogCapture::~LogCapture() {
  std::lock_guard lock(gLogMutex);
  std::erase(gCaptures, this);
}

void LogCapture::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) const {
  return count(needle) > 0;
}

// Counts lines, not occurrences: "aa" in the single line "aa aa" gives 1.
std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace foundation
