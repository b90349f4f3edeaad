// The transfer service's resume decision over a journal state and an answer's head. The input is
// text: four lines of state (bytes on disk, known size, stored ETag, stored Last-Modified), then
// the answer's status line and header lines as libcurl hands them over. Oracles: a body is
// appended only to a 206 that starts at the offset, has the known total and carries the
// validator sent in If-Range; a 416 completes only when its `*/N` is the bytes on disk and the
// validator matches; only a 200 is stored; nothing else is a success; the same input decides
// the same way twice.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/ResumeDecision.h"

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

std::string_view stripEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

std::int64_t number(std::string_view line, std::int64_t fallback) {
  line = stripEnd(line);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  return ec == std::errc() && end == line.data() + line.size() ? value : fallback;
}

// Whether the answer carries the validator the request's If-Range sent.
bool carriesSentValidator(const transfer::ResumeState& state, const transfer::ResumeAnswer& answer) {
  std::string sent = transfer::ifRangeValidator(state.etag, state.lastModified);
  if (sent.empty()) return false;
  return sent == state.etag ? answer.etag == sent : answer.lastModified == sent;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = splitLines(text);
  if (lines.size() < 4) return 0;
  transfer::ResumeState state;
  state.offset = number(lines[0], 0);
  state.expected = number(lines[1], -1);
  if (state.offset < 0 || state.expected < -1) return 0;  // the journal never holds these
  state.etag = std::string(stripEnd(lines[2]));
  state.lastModified = std::string(stripEnd(lines[3]));

  transfer::ResumeAnswer answer;
  for (std::size_t i = 4; i < lines.size(); ++i)
    transfer::readHeaderLine(answer, lines[i]);

  auto decision = transfer::decideResume(state, answer);
  auto again = transfer::decideResume(state, answer);
  check(again.action == decision.action && again.expected == decision.expected &&
        again.retryAfter == decision.retryAfter && again.reason == decision.reason);

  using transfer::ResumeAction;
  switch (decision.action) {
    case ResumeAction::append: {
      check(answer.status == 206);
      auto range = transfer::parseContentRange(answer.contentRange);
      check(range && range->first == state.offset);
      check(state.expected < 0 || range->total == state.expected);
      check(state.offset == 0 || carriesSentValidator(state, answer));
      check(decision.expected == (range->total >= 0 ? range->total : state.expected));
      break;
    }
    case ResumeAction::complete: {
      check(answer.status == 416);
      auto range = transfer::parseContentRange(answer.contentRange);
      check(range && range->first < 0 && range->total == state.offset && state.offset > 0);
      check(state.expected < 0 || state.expected == state.offset);
      check(carriesSentValidator(state, answer));
      check(decision.expected == state.offset);
      break;
    }
    case ResumeAction::store:
      check(answer.status == 200);
      check(decision.expected >= -1);
      break;
    case ResumeAction::retry:
      check(answer.status == 408 || answer.status == 429 || (answer.status >= 500 && answer.status <= 599));
      check(!decision.retryAfter || decision.retryAfter->count() >= 0);
      break;
    case ResumeAction::restart:
      check(answer.status == 206 || answer.status == 416);
      check(!decision.reason.empty());
      break;
    case ResumeAction::fail:
      check(answer.status != 200 && answer.status != 206 && answer.status != 416);
      break;
  }
  return 0;
}
