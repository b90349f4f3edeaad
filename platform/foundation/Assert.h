#pragma once
// TIDEWELL_ASSERT(condition) checks an invariant of our own code, never outside input: a broken
// one aborts with the file, line and condition in the sanitizer build (TIDEWELL_ASSERT_FATAL, set
// with TIDEWELL_SANITIZE), so that tests fail loudly; elsewhere it writes one log line and goes on.
// The macro is an expression of the condition's truth, so that a release build can still leave a
// function that cannot go on:
//
//   if (!TIDEWELL_ASSERT(task)) return;  // a task without a request cannot reach this point
//
// Any thread.

namespace foundation::detail {

// Whether a broken invariant aborts (the sanitizer build) rather than being logged.
bool assertionsAreFatal();

// Reports a broken invariant: aborts when the build makes assertions fatal, else logs it.
void assertionFailed(const char* condition, const char* file, int line);

inline bool checkAssertion(bool holds, const char* condition, const char* file, int line) {
  if (!holds) assertionFailed(condition, file, line);
  return holds;
}

}  // namespace foundation::detail

#define TIDEWELL_ASSERT(condition) \
  (::foundation::detail::checkAssertion(static_cast<bool>(condition), #condition, __FILE__, __LINE__))
