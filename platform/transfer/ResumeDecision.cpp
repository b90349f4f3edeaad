/*
 * Gathers an HTTP answer's header lines into a ResumeAnswer and decides from it what becomes of
 * the partial file. readHeaderLine is fed line by line, and decideResume then chooses by status,
 * checking a 206 or 416 against the ResumeState. A mismatch in offset, known size or version leads
 * to a restart, never to an append.
 */
#include "transfer/ResumeDecision.h"

#include <charconv>

#include "foundation/Text.h"

namespace transfer {

namespace {

// A Retry-After further away than this is taken as this: the back-off is capped far below anyway.
constexpr std::int64_t kLongestRetryAfterSeconds = 24 * 60 * 60;

// The whole text must be digits: the first test keeps out a minus sign, which from_chars would
// accept, and the end test refuses "12a". A number too large for 64 bits gives nullopt.
std::optional<std::int64_t> parseCount(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A weak tag ("W/...") promises equivalent content, not equal bytes, so it cannot vouch for
// joining two parts.
bool isStrongETag(std::string_view etag) {
  return !etag.empty() && etag.substr(0, 2) != "W/";
}

bool isTransientStatus(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Whether the answer is of the version whose bytes are on disk: the validator sent in If-Range
// came back unchanged, and no other validator that both sides know differs.
bool sameVersion(const ResumeState& state, const ResumeAnswer& answer) {
  // Follows the choice ifRangeValidator makes. An answer that omits the validator counts as
  // another version, and without any validator nothing can prove a match.
  if (isStrongETag(state.etag)) {
    if (answer.etag != state.etag) return false;
  } else if (!state.lastModified.empty()) {
    if (answer.lastModified != state.lastModified) return false;
  } else {
    return false;
  }
  if (!state.etag.empty() && !answer.etag.empty() && answer.etag != state.etag) return false;
  if (!state.lastModified.empty() && !answer.lastModified.empty() &&
      answer.lastModified != state.lastModified)
    return false;
  return true;
}

ResumeDecision restart(std::string reason) {
  return {ResumeAction::restart, -1, std::nullopt, std::move(reason)};
}

ResumeDecision decidePartial(const ResumeState& state, const ResumeAnswer& answer) {
  auto range = parseContentRange(answer.contentRange);
  if (!range || range->first < 0)
    return restart("the partial answer has no usable Content-Range (\"" + answer.contentRange + "\")");
  if (range->first != state.offset)
    return restart("the partial answer starts at byte " + std::to_string(range->first) + ", not at " +
                   std::to_string(state.offset));
  // An unknown total ("*") differs from a known size too, so it also restarts.
  if (state.expected >= 0 && range->total != state.expected)
    return restart("the partial answer's total (" + answer.contentRange + ") is not the file's size " +
                   std::to_string(state.expected));
  // At offset 0 there are no earlier bytes to mix with, so the version does not matter.
  if (state.offset > 0 && !sameVersion(state, answer))
    return restart("the partial answer is of another version of the file (ETag \"" + answer.etag +
                   "\", Last-Modified \"" + answer.lastModified + "\")");
  return {ResumeAction::append, range->total >= 0 ? range->total : state.expected, std::nullopt, {}};
}

ResumeDecision decideUnsatisfiable(const ResumeState& state, const ResumeAnswer& answer) {
  auto range = parseContentRange(answer.contentRange);
  bool whole = range && range->first < 0 && range->total >= 0 && state.offset > 0 &&
               range->total == state.offset && (state.expected < 0 || state.expected == state.offset);
  if (whole && sameVersion(state, answer)) return {ResumeAction::complete, state.offset, std::nullopt, {}};
  return restart("the server refused the range (HTTP 416, Content-Range \"" + answer.contentRange + "\")");
}

}  // namespace

void readHeaderLine(ResumeAnswer& answer, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A status line opens a new response, so fields of an earlier one, such as a redirect's ETag,
    // must not survive into it.
    answer = ResumeAnswer();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (auto status = parseCount(code); status && code.size() == 3)
        answer.status = static_cast<long>(*status);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  // Validators are compared exactly and counts must be all digits, so surrounding whitespace has
  // to go.
  std::string value(foundation::trimASCIIWhitespace(line.substr(colon + 1)));
  if (foundation::equalsIgnoreCaseASCII(name, "content-range"))
    answer.contentRange = std::move(value);
  else if (foundation::equalsIgnoreCaseASCII(name, "etag"))
    answer.etag = std::move(value);
  else if (foundation::equalsIgnoreCaseASCII(name, "last-modified"))
    answer.lastModified = std::move(value);
  else if (foundation::equalsIgnoreCaseASCII(name, "retry-after"))
    answer.retryAfter = std::move(value);
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (value.size() < 6 || !foundation::equalsIgnoreCaseASCII(value.substr(0, 6), "bytes "))
    return std::nullopt;
  value.remove_prefix(6);
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  std::string_view span = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    auto t = parseCount(total);
    if (!t) return std::nullopt;
    range.total = *t;
  }
  if (span == "*") return range.total >= 0 ? std::optional(range) : std::nullopt;
  std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parseCount(span.substr(0, dash));
  auto last = parseCount(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // last is inclusive: 0-999/1000 passes, 0-1000/1000 does not.
  if (range.total >= 0 && *last >= range.total) return std::nullopt;
  range.first = *first;
  range.last = *last;
  return range;
}

// A weak ETag falls back to Last-Modified; the result is empty when that is missing too.
std::string ifRangeValidator(std::string_view etag, std::string_view lastModified) {
  if (isStrongETag(etag)) return std::string(etag);
  return std::string(lastModified);
}

ResumeDecision decideResume(const ResumeState& state, const ResumeAnswer& answer) {
  // A 200 carries the whole body, so the state on disk is not consulted.
  if (answer.status == 200)
    return {ResumeAction::store, answer.contentLength >= 0 ? answer.contentLength : -1, std::nullopt, {}};
  if (answer.status == 206) return decidePartial(state, answer);
  if (answer.status == 416) return decideUnsatisfiable(state, answer);
  std::string text = "HTTP " + std::to_string(answer.status);
  if (isTransientStatus(answer.status)) {
    ResumeDecision decision{ResumeAction::retry, -1, std::nullopt, text};
    // Only the form in seconds is read; a date leaves retryAfter unset. 172800 is cut to 86400.
    if (auto seconds = parseCount(answer.retryAfter))
      decision.retryAfter = std::chrono::seconds(std::min(*seconds, kLongestRetryAfterSeconds));
    return decision;
  }
  return {ResumeAction::fail, -1, std::nullopt, text};
}

std::string_view resumeActionName(ResumeAction action) {
  // Without a default case the compiler can warn about an action that has no name here.
  switch (action) {
    case ResumeAction::store:
      return "store";
    case ResumeAction::append:
      return "append";
    case ResumeAction::complete:
      return "complete";
    case ResumeAction::restart:
      return "restart";
    case ResumeAction::retry:
      return "retry";
    case ResumeAction::fail:
      return "fail";
  }
  return "unknown";
}

}  // namespace transfer
