#pragma once
// What a transfer does with the final answer to one attempt: a pure function of what the journal
// knew before the attempt (bytes on disk, size, validators) and the answer's status and headers.
// It is where "two versions of a file are never spliced" is decided: only a 206 whose
// Content-Range starts at the offset, whose total is the known size and whose validator is the
// one sent in If-Range continues the file; a 416 completes it only when its `*/N` is the bytes on
// disk and the validator still matches. No state, no I/O; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// What the journal knew of the body when the attempt was asked for.
struct ResumeState {
  std::int64_t offset = 0;     // bytes on disk the request asked to continue from (0: from the start)
  std::int64_t expected = -1;  // the whole body's size, -1 when unknown
  std::string etag;            // the validators stored with those bytes
  std::string lastModified;
};

// The final answer's status and the headers the decision reads.
struct ResumeAnswer {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when absent
  std::string contentRange;
  std::string etag;
  std::string lastModified;
  std::string retryAfter;
};

enum class ResumeAction {
  store,     // a 200: the body is the whole file, written from the first byte
  append,    // a 206 that continues the bytes on disk
  complete,  // a 416 that says the bytes on disk are the whole, unchanged file
  restart,   // the answer does not fit the bytes on disk: drop them and ask again from the start
  retry,     // a transient status: ask again later from where the file stands
  fail,      // any other status: the task fails
};

struct ResumeDecision {
  ResumeAction action = ResumeAction::fail;
  std::int64_t expected = -1;                      // store, append, complete: the body's size
  std::optional<std::chrono::seconds> retryAfter;  // retry: the server's Retry-After
  std::string reason;                              // restart, retry, fail: why, for the log
};

// Takes one header line of an answer as libcurl hands it over (CRLF included): a status line
// starts a new answer (so a redirect's or an interim answer's headers never count), and
// Content-Range, ETag, Last-Modified and Retry-After are kept, their values trimmed.
void readHeaderLine(ResumeAnswer& answer, std::string_view line);

// "bytes 100-199/1000" gives {100, 199, 1000}; "bytes */1000" gives {-1, -1, 1000}; a total of
// "*" is -1. Anything else (several ranges, a last before the first, signs, spaces) is nullopt.
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// The validator an If-Range carries for these stored ones: a strong ETag, else the
// Last-Modified date, else none (empty). A weak ETag never asks for a range.
std::string ifRangeValidator(std::string_view etag, std::string_view lastModified);

ResumeDecision decideResume(const ResumeState& state, const ResumeAnswer& answer);

std::string_view resumeActionName(ResumeAction action);

}  // namespace transfer
