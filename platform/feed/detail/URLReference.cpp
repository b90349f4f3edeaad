/*
 * Resolves URL references by cutting both texts into views and joining the chosen parts into a new
 * string. resolveURLReference hands back the reference as it came when it has a scheme or the base
 * has none; otherwise split cuts up both, and the authority, path and query come from one side or
 * the other. Paths that the reference contributes to pass through removeDotSegments. The views
 * point into the arguments, so they must not outlive the call.
 */
#include "feed/detail/URLReference.h"

#include <optional>

namespace feed::detail {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme at the start of `text`, without its ':'; 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // A ':' is first looked for at index 1, so 0 stays free to mean no scheme: "mailto:x" gives 6,
    // "ep 1:2.mp3" stops at the space.
    if (text[i] == ':') return i;
    if (!isSchemeCharacter(text[i])) return 0;
  }
  return 0;
}

// A reference split as RFC 3986 appendix B splits it; an absent part differs from an empty one.
struct Parts {
  std::string_view scheme;  // empty when absent
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Parts split(std::string_view text) {
  Parts parts;
  if (std::size_t length = schemeLength(text)) {
    parts.scheme = text.substr(0, length);
    text.remove_prefix(length + 1);
  }
  // The fragment goes before the query, because a '?' after '#' belongs to the fragment: "a#b?c"
  // has no query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    // The slash that ends the authority stays with the path: "//h/a" gives "h" and "/a".
    std::size_t end = text.find('/', 2);
    if (end == std::string_view::npos) end = text.size();
    parts.authority = text.substr(2, end - 2);
    text.remove_prefix(end);
  }
  parts.path = text;
  return parts;
}

// RFC 3986 section 5.2.4: "." and ".." segments taken out of a path.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  // Without a slash the output is emptied, so surplus ".." segments cannot climb above the root.
  auto dropLastSegment = [&output] {
    auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // The second slash is kept to begin the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash, so every turn consumes something: "/b/c" moves "/b" and
      // leaves "/c".
      std::size_t end = input.find('/', input[0] == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace

bool hasURLScheme(std::string_view reference) {
  return schemeLength(reference) > 0;
}

std::string resolveURLReference(std::string_view base, std::string_view reference) {
  std::string_view relative = trimmed(reference);
  if (hasURLScheme(relative) || !hasURLScheme(base)) return std::string(reference);
  Parts r = split(relative);
  Parts b = split(base);
  std::string result;
  result.reserve(base.size() + reference.size());
  result.append(b.scheme).append(":");
  // An empty authority still counts as present, so "///a" does not take the base's host.
  std::optional<std::string_view> authority = r.authority ? r.authority : b.authority;
  if (authority) result.append("//").append(*authority);
  std::optional<std::string_view> query = r.query;
  if (r.authority) {
    result.append(removeDotSegments(r.path));
  } else if (r.path.empty()) {
    result.append(b.path);
    // A bare "?" is a present, empty query and keeps the base's query out.
    if (!query) query = b.query;
  } else if (r.path.starts_with("/")) {
    result.append(removeDotSegments(r.path));
  } else {
    // RFC 3986 section 5.2.3: the reference replaces the base's last segment.
    std::string merged;
    if (b.authority && b.path.empty()) {
      merged = "/";
    } else if (auto slash = b.path.rfind('/'); slash != std::string_view::npos) {
      merged = b.path.substr(0, slash + 1);
    }
    merged.append(r.path);
    result.append(removeDotSegments(merged));
  }
  if (query) result.append("?").append(*query);
  if (r.fragment) result.append("#").append(*r.fragment);
  return result;
}

}  // namespace feed::detail
