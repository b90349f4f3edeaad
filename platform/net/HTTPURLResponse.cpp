/*
 * Reads typed facts out of a stored header list. Nothing is parsed or cached when a response is
 * made; each question scans the headers again. The size, media type and charset readers share one
 * case-blind lookup, so they see the first field of a name and ignore later duplicates, and they
 * answer a missing field with -1, an empty string or nullopt.
 */
#include "net/HTTPURLResponse.h"

#include <charconv>

#include "foundation/Text.h"

namespace net {

namespace {

using foundation::equalsIgnoreCaseASCII;

// HTTP's optional whitespace is spaces and tabs only (foundation's trim takes line ends too).
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<const HTTPURLResponse> HTTPURLResponse::create(foundation::URLRef url, long statusCode,
                                                               HeaderFields headers) {
  return std::make_shared<const HTTPURLResponse>(std::move(url), statusCode, std::move(headers));
}

HTTPURLResponse::HTTPURLResponse(foundation::URLRef url, long statusCode, HeaderFields headers)
    : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

// The value comes back as a copy, so a string_view into it is valid only while the returned
// optional lives. The readers below keep it in a local while they parse.
std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (equalsIgnoreCaseASCII(key, name)) return value;
  return std::nullopt;
}

std::int64_t HTTPURLResponse::expectedContentLength() const {
  auto length = valueForHTTPHeaderField("Content-Length");
  if (!length) return -1;
  // A compressed body is decoded on the way in, so the declared length is not what arrives.
  if (auto coding = valueForHTTPHeaderField("Content-Encoding");
      coding && !equalsIgnoreCaseASCII(trim(*coding), "identity"))
    return -1;
  std::string_view text = trim(*length);
  std::int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports empty text and overflow through ec, and stops at the first character that
  // is not part of the number. The end check therefore turns "12abc" or "12, 12" into -1. It does
  // accept a minus sign, hence the test for negative values.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

std::string HTTPURLResponse::MIMEType() const {
  auto type = valueForHTTPHeaderField("Content-Type");
  if (!type) return {};
  std::string_view text = *type;
  // Without a semicolon find gives npos and substr keeps the whole text. "Text/HTML ;
  // charset=utf-8" is cut to "Text/HTML " and ends as "text/html".
  text = trim(text.substr(0, text.find(';')));
  return foundation::toLowerASCII(text);
}

std::optional<std::string> HTTPURLResponse::textEncodingName() const {
  auto type = valueForHTTPHeaderField("Content-Type");
  if (!type) return std::nullopt;
  std::string_view rest = *type;
  auto semicolon = rest.find(';');
  while (semicolon != std::string_view::npos) {
    rest.remove_prefix(semicolon + 1);
    // The next semicolon is found before any continue below, so a skipped parameter still moves
    // the loop on and the last one ends it.
    semicolon = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, semicolon));
    auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equalsIgnoreCaseASCII(trim(parameter.substr(0, equals)), "charset")) continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // The size test keeps a lone quote, which is both front and back, from counting as a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace net
