#pragma once
// The status line's sentences: what failed, in plain words, for a user who does not read logs
// ("Search failed: host not found (itunes.apple.com)", "Could not load the feed: HTTP status
// 404", "Download of 'Episode 12' failed: certificate not trusted — Enter retries"). The log keeps
// its own lines; these are in addition. Any thread: pure functions.

#include <optional>
#include <string>

#include "foundation/Date.h"
#include "foundation/Error.h"

// The cause in a few words: "host not found", "could not connect", "timed out", "certificate
// not trusted", "HTTP status 404", "too many redirects", "unsupported address", "header too
// large", "no space left", …; else the error's own description, cut.
std::string plainReasonForError(const foundation::ErrorRef& error);
// The host the error names in its failing URL, if it names one.
std::optional<std::string> hostForError(const foundation::ErrorRef& error);
// Whether the error is a full disk (or quota).
bool isOutOfSpaceError(const foundation::ErrorRef& error);

// "Search failed: <reason> (<host>)".
std::string searchFailedText(const std::string& reason, const std::string& host);
// "No podcasts found for '<term>'".
std::string noPodcastsFoundText(const std::string& term);
// "Could not load the feed: <reason>", with " (<host>)" for failures of the connection.
std::string feedFailedText(const foundation::ErrorRef& error);
// "Download of '<title>' failed: <reason> — Enter retries", or "No space left for '<title>'".
std::string downloadFailedText(const std::string& title, const foundation::ErrorRef& error);
std::string downloadFailedText(const std::string& title, const std::string& reason);
// "Download of '<title>' paused: <reason> — Enter retries", or "No space left for '<title>'": the
// task keeps its bytes and goes on by itself once it can.
std::string downloadPausedText(const std::string& title, const foundation::ErrorRef& reason);

// The date in the user's local time zone, short: "24 Dec 2026 15:02" (English month names,
// whatever the locale, like the rest of the screen).
std::string shortLocalDateText(foundation::Date date);
// "Offline: showing the copy of <date>", for a load that the network failed and the kept copy of
// the feed served; "Offline: showing the kept copy" when its date is unknown.
std::string offlineCopyText(const std::optional<foundation::Date>& copyDate);

inline constexpr const char* kShortSearchText = "Type four or more characters";
inline constexpr const char* kFirstStartText = "Press / to search the podcast directory";
