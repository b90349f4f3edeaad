/*
 * Turns errors, titles, search terms and dates into complete sentences for the status line.
 * plainReasonForError is the core: it reduces an error to a few words, and the feed and download
 * sentences are built around its result, while the search sentences take finished text from their
 * caller. hostForError supplies the host, which withHost appends only for connection failures. A
 * full disk is recognised first, because it replaces the whole download sentence and not just its
 * reason. The functions share no mutable state and need no order of calls.
 */
#include "KQStatusText.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "foundation/Text.h"
#include "foundation/URL.h"

namespace {

using foundation::Error;

// Outside text (titles, hosts, server descriptions) is cut: the line is one row.
constexpr std::size_t kMaxPartBytes = 120;

// The limit counts bytes and holds for each part, so a sentence made of several parts can be
// longer than it.
std::string cut(std::string_view text) {
  return std::string(foundation::truncateUTF8(text, kMaxPartBytes));
}

// "HTTP 404" or "HTTP status 404" anywhere in the description gives the status.
std::optional<long> httpStatusIn(const std::string& description) {
  // Only the first occurrence of each marker is tried. In "HTTP status 404" the shorter marker
  // would leave "status 404", where strtol reads no digits, so the longer one has to be in the
  // list too.
  for (std::string_view marker : {"HTTP status ", "HTTP "}) {
    auto at = description.find(marker);
    if (at == std::string::npos) continue;
    const char* digits = description.c_str() + at + marker.size();
    char* end = nullptr;
    long status = std::strtol(digits, &end, 10);
    // The range also rejects a version number, such as the 2 of "HTTP 2", and the limit value
    // strtol returns on overflow.
    if (end != digits && status >= 100 && status <= 999) return status;
  }
  return std::nullopt;
}

// The failures that are about reaching a host, where the host helps the reader.
bool namesTheHost(const foundation::ErrorRef& error) {
  // Codes have a meaning only within their domain, so the domain is compared before the switch.
  if (!error || error->domain() != Error::kURLDomain) return false;
  switch (error->code()) {
    case Error::cannotFindHost:
    case Error::cannotConnectToHost:
    case Error::timedOut:
    case Error::serverCertificateUntrusted:
    case Error::secureConnectionFailed:
    case Error::networkConnectionLost:
      return true;
    default:
      return false;
  }
}

std::string withHost(std::string text, const foundation::ErrorRef& error) {
  if (!namesTheHost(error)) return text;
  if (auto host = hostForError(error)) text += " (" + cut(*host) + ")";
  return text;
}

}  // namespace

bool isOutOfSpaceError(const foundation::ErrorRef& error) {
  if (!error) return false;
  if (error->domain() == Error::kPOSIXDomain && (error->code() == ENOSPC || error->code() == EDQUOT))
    return true;
  constexpr long kFileWriteOutOfSpace = 640;
  if (error->domain() == Error::kCocoaDomain && error->code() == kFileWriteOutOfSpace) return true;
  // The text is the last resort, for errors of other domains or codes, and the match is
  // case-sensitive. The ENOSPC error the episode list makes says just "no space" and is recognised
  // by its code above.
  return error->localizedDescription().find("no space left") != std::string::npos;
}

std::string plainReasonForError(const foundation::ErrorRef& error) {
  if (!error) return "unknown error";
  if (isOutOfSpaceError(error)) return "no space left";
  const std::string& description = error->localizedDescription();
  // A status in the description wins over the error's code: badServerResponse with "HTTP 503" in
  // its text gives "HTTP status 503", not "bad answer from the server".
  if (auto status = httpStatusIn(description)) return "HTTP status " + std::to_string(*status);
  if (error->domain() == Error::kURLDomain) {
    switch (error->code()) {
      case Error::cancelled:
        return "cancelled";
      case Error::timedOut:
        return "timed out";
      case Error::cannotFindHost:
        return "host not found";
      case Error::cannotConnectToHost:
        return "could not connect";
      case Error::networkConnectionLost:
        return "connection lost";
      case Error::serverCertificateUntrusted:
        return "certificate not trusted";
      case Error::secureConnectionFailed:
        return "secure connection failed";
      case Error::httpTooManyRedirects:
        return "too many redirects";
      case Error::unsupportedURL:
        return "unsupported address";
      case Error::cannotParseResponse:
        return "header too large";
      case Error::dataLengthExceedsMaximum:
        return "the answer is too large";
      case Error::badServerResponse:
        return "bad answer from the server";
      // Other codes of this domain fall through to the error's own description.
      default:
        break;
    }
  }
  // A feed error's description begins with what failed; the reader knows that already.
  std::string_view reason = description;
  constexpr std::string_view kFeedPrefix = "cannot load the feed: ";
  if (reason.starts_with(kFeedPrefix)) reason.remove_prefix(kFeedPrefix.size());
  // A description that was empty, or held nothing but the prefix, still yields a reason, so no
  // sentence ends at its colon.
  return reason.empty() ? "unknown error" : cut(reason);
}

std::optional<std::string> hostForError(const foundation::ErrorRef& error) {
  if (!error || !error->userInfo()) return std::nullopt;
  auto failing = error->userInfo()->stringForKey("NSErrorFailingURLStringKey");
  if (!failing) return std::nullopt;
  auto url = foundation::URL::URLWithString(*failing);
  if (!url || url->host().empty()) return std::nullopt;
  std::string host = url->host();
  if (url->port()) host += ":" + std::to_string(*url->port());
  return host;
}

std::string searchFailedText(const std::string& reason, const std::string& host) {
  return "Search failed: " + reason + " (" + cut(host) + ")";
}

std::string noPodcastsFoundText(const std::string& term) {
  return "No podcasts found for '" + cut(term) + "'";
}

std::string feedFailedText(const foundation::ErrorRef& error) {
  return withHost("Could not load the feed: " + plainReasonForError(error), error);
}

namespace {

// "Download of '<title>' <what>: <reason> — Enter retries".
std::string downloadLine(const std::string& title, std::string_view what, const std::string& reason) {
  // The reason goes in uncut. plainReasonForError bounds its own results, but a caller passing a
  // string must keep it short.
  return "Download of '" + cut(title) + "' " + std::string(what) + ": " + reason + " \u2014 Enter retries";
}

// The same for an error, or the line of a full disk.
std::string downloadLine(const std::string& title, std::string_view what, const foundation::ErrorRef& error) {
  // This sentence drops both the verb and the retry hint, so a failed and a paused download read
  // the same when the disk is full.
  if (isOutOfSpaceError(error)) return "No space left for '" + cut(title) + "'";
  return downloadLine(title, what, plainReasonForError(error));
}

}  // namespace

std::string downloadFailedText(const std::string& title, const foundation::ErrorRef& error) {
  return downloadLine(title, "failed", error);
}

std::string downloadFailedText(const std::string& title, const std::string& reason) {
  return downloadLine(title, "failed", reason);
}

std::string downloadPausedText(const std::string& title, const foundation::ErrorRef& reason) {
  return downloadLine(title, "paused", reason);
}

std::string shortLocalDateText(foundation::Date date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole seconds, rounded down also before 1970.
  std::int64_t ms = date.millisecondsSince1970();
  // Plain division would round towards zero: -1 ms becomes -(1000 / 1000) = -1 s instead of 0,
  // while -1000 ms stays at -(1999 / 1000) = -1 s.
  auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one buffer between
  // threads. It fails for a year that does not fit, and the date's own description then stands in.
  if (!::localtime_r(&seconds, &local)) return date.description();
  char text[64];
  // tm_mon runs from 0 to 11 and indexes the table directly; tm_year counts from 1900.
  std::snprintf(text, sizeof text, "%d %s %d %02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

std::string offlineCopyText(const std::optional<foundation::Date>& copyDate) {
  if (!copyDate) return "Offline: showing the kept copy";
  return "Offline: showing the copy of " + shortLocalDateText(*copyDate);
}
