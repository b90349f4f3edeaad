/*
 * Turns the bytes read from mpv's socket into typed messages, in two steps. LineSplitter gathers
 * the chunks as they arrive and hands out whole lines; readMPVMessage then parses one line and
 * keeps just what a session uses. After each append the caller has to call next until it returns
 * something other than line, because one read may hold several lines or only part of one.
 */
#include "player/detail/MPVMessage.h"

#include <cerrno>

#include "foundation/JSONSerialization.h"
#include "foundation/Text.h"

namespace player::detail {

namespace {

constexpr std::size_t kQuotedLineBytes = 60;

foundation::ErrorRef unreadable(std::string_view why, std::string_view line) {
  return foundation::Error::make(foundation::Error::kPOSIXDomain, EPROTO,
                                 std::string(why) + ": " + foundation::escapeForLog(line, kQuotedLineBytes));
}

}  // namespace

foundation::Result<MPVMessage> readMPVMessage(std::string_view line) {
  // A line is at most what the splitter lets through; the reader's own bound is the same.
  auto object = foundation::JSONSerialization::JSONObjectWithData(
      line, foundation::JSONSerialization::ReadingOptions::none, line.size() + 1);
  if (!object || !object->isObject()) return unreadable("a line that is no JSON object", line);
  MPVMessage message;
  auto event = object->objectForKey("event");
  // The kind is still other here, so the session skips the message without an error.
  if (!event) return message;  // a reply to a command
  if (!event->isString()) return unreadable("an event that is no name", line);
  const std::string& name = *event->stringValue();
  if (name == "end-file") {
    auto reason = object->stringForKey("reason");
    if (!reason) return unreadable("an end of file without its reason", line);
    message.kind = MPVMessage::Kind::endFile;
    message.reason = *reason;
    if (auto fileError = object->objectForKey("file_error")) {
      if (!fileError->isString()) return unreadable("a file error that is no text", line);
      message.fileError = *fileError->stringValue();
    }
    return message;
  }
  if (name != "property-change") return message;
  auto property = object->stringForKey("name");
  if (!property) return unreadable("a property change without its name", line);
  auto data = object->objectForKey("data");
  // A missing member and a JSON null mean the same: the kind is set but the value stays empty, and
  // the session keeps what it last knew.
  bool absent = !data || data->isNull();
  if (*property == "time-pos" || *property == "duration") {
    message.kind = *property == "time-pos" ? MPVMessage::Kind::timePosition : MPVMessage::Kind::duration;
    if (absent) return message;
    if (!data->isNumber()) return unreadable(*property + " that is no number", line);
    message.seconds = data->doubleValue();
  } else if (*property == "pause") {
    message.kind = MPVMessage::Kind::pause;
    if (absent) return message;
    if (!data->boolValue()) return unreadable("pause that is no boolean", line);
    message.paused = data->boolValue();
  }
  return message;
}

void LineSplitter::append(std::string_view bytes) {
  if (tooLong_) return;
  // Lines already handed out are dropped here and not in next, so a read with many lines shifts
  // the buffer once.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

LineSplitter::Status LineSplitter::next(std::string& line) {
  if (tooLong_) return Status::tooLong;
  std::size_t end = buffer_.find('\n', consumed_);
  if (end == std::string::npos) {
    // Only the unfinished line counts, not the consumed bytes before it. With a bound of 65536,
    // exactly 65536 pending bytes still wait for their newline; one more fails.
    if (buffer_.size() - consumed_ > maxLineBytes_) {
      tooLong_ = true;
      buffer_.clear();
      consumed_ = 0;
      return Status::tooLong;
    }
    return Status::needMore;
  }
  // A line can pass the bound and end within the same append: 60000 pending bytes plus 16383 more
  // before the newline make 76383, which the check above never saw.
  if (end - consumed_ > maxLineBytes_) {
    tooLong_ = true;
    buffer_.clear();
    consumed_ = 0;
    return Status::tooLong;
  }
  line.assign(buffer_, consumed_, end - consumed_);
  // Steps over the newline: for "ab\ncd" the line is "ab" and consumed_ becomes 3, leaving "cd" to
  // wait for more.
  consumed_ = end + 1;
  return Status::line;
}

}  // namespace player::detail
