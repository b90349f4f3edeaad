/*
 * Splits a string into URL parts once, in the parser, and answers later questions from those
 * stored parts. Parsing first refuses characters and escapes that no URL may hold, then peels off
 * scheme, fragment, query and authority in that order, and what remains is the path. Parts stay
 * percent-encoded; decoding happens when a path is asked for. Building a URL from a path or from
 * another URL composes new text and parses it again, so those results pass the same checks.
 */
#include "foundation/URL.h"

#include "foundation/Text.h"

namespace foundation {

// The constructor is public so that make_shared can call it, but it asks for a Private, which is
// defined only here; other code has to go through the factory functions.
struct URL::Private {};

URL::URL(std::string string, const Private&) : string_(std::move(string)) {}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decodes escapes; keeps the text as written where decoding would give invalid UTF-8.
std::string decodeKeepingInvalid(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  auto decoded = percentDecode(text);
  // The fallback covers the whole text, not the bad escape alone: "%41%FF" comes back unchanged,
  // with %41 undecoded too.
  if (!decoded || !isValidUTF8(*decoded)) return text;
  return *decoded;
}

}  // namespace

bool isURLCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// A friend of URL that fills its fields while the object is still mutable. Callers receive it as a
// pointer to const, and a null pointer for any refusal.
struct URLParser {
  static URLRef parse(std::string_view input) {
    if (input.empty()) return nullptr;
    int hashes = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      char c = input[i];
      if (!isURLCharacter(c)) return nullptr;
      if (c == '%' && (i + 2 >= input.size() || !isHex(input[i + 1]) || !isHex(input[i + 2]))) return nullptr;
      if (c == '#' && ++hashes > 1) return nullptr;
    }
    auto url = std::make_shared<URL>(std::string(input), URL::Private{});
    std::string_view rest = input;

    // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    std::size_t colon = rest.find(':');
    // A colon that follows some other character is no scheme end: "a/b:c" stays a relative
    // reference whose path is the whole text.
    if (colon != std::string_view::npos && colon > 0 && isAlpha(rest[0])) {
      bool schemeChars = true;
      for (std::size_t i = 1; i < colon; ++i)
        if (!(isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
          schemeChars = false;
      if (schemeChars) {
        url->scheme_ = toLowerASCII(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
      }
    }

    // The fragment goes before the query, since a '?' after '#' belongs to the fragment: "a?b#c?d"
    // has query "b" and fragment "c?d". A bare trailing '#' or '?' gives an empty value, not
    // nullopt.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      url->fragment_ = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      url->query_ = std::string(rest.substr(question + 1));
      rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      std::size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      url->hasAuthority_ = true;
      if (!parseAuthority(*url, authority)) return nullptr;
    }
    // The authority is already gone from `rest`, so a bracket found here lies outside an IPv6
    // host.
    if (rest.find_first_of("[]") != std::string_view::npos) return nullptr;
    url->path_ = std::string(rest);
    if (url->query_ && url->query_->find_first_of("[]") != std::string::npos) return nullptr;
    if (url->fragment_ && url->fragment_->find_first_of("[]") != std::string::npos) return nullptr;
    return url;
  }

  static bool parseAuthority(URL& url, std::string_view authority) {
    // The last '@' ends the user information and the first ':' within it starts the password, so
    // "u:p:q@h" gives user "u", password "p:q" and host "h".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      std::size_t colon = userinfo.find(':');
      url.user_ = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) url.password_ = std::string(userinfo.substr(colon + 1));
      if (userinfo.find_first_of("[]") != std::string_view::npos) return false;
    }
    std::string_view portText;
    // For "[::1]:8080", `close` is 4, the host is "::1" and the port text is "8080". The brackets
    // keep the colons of the address apart from the one before the port.
    if (authority.starts_with("[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view inside = authority.substr(1, close - 1);
      if (inside.empty()) return false;
      for (char c : inside)
        if (!(isHex(c) || c == ':' || c == '.')) return false;
      url.host_ = toLowerASCII(inside);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        portText = after.substr(1);
      }
    } else {
      if (authority.find_first_of("[]") != std::string_view::npos) return false;
      std::size_t colon = authority.rfind(':');
      if (colon != std::string_view::npos) {
        portText = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
      }
      url.host_ = toLowerASCII(authority);
    }
    // "h:" leaves the port unset, just as "h" does.
    if (!portText.empty()) {
      // Five digits at most keep the sum within 99999, far from overflowing an int, before the
      // range check.
      if (portText.size() > 5) return false;
      int port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return false;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return false;
      url.port_ = port;
    }
    return true;
  }
};

URLRef URL::URLWithString(std::string_view string) {
  return URLParser::parse(string);
}

URLRef URL::fileURLWithPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return nullptr;
  return URLWithString("file://" + percentEncode(path, "/:@!$&'()*+,;="));
}

std::string URL::resourceSpecifier() const {
  if (scheme_.empty()) return string_;
  // Lower-casing keeps the length, so the stored scheme's size also fits the original spelling;
  // the 1 is the colon.
  return string_.substr(scheme_.size() + 1);
}

std::string URL::path() const {
  return decodeKeepingInvalid(path_);
}

std::string URL::lastPathComponent() const {
  // The segment is split off before decoding, so an escaped slash does not divide it: "/x/a%2Fb"
  // gives "a/b".
  std::string_view p = path_;
  if (p.empty()) return "";
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return decodeKeepingInvalid(std::string(last));
}

std::string URL::fileSystemPath() const {
  if (!isFileURL()) return "";
  return path();
}

URLRef URL::URLByAppendingPathComponent(std::string_view component) const {
  std::string base = scheme_.empty() ? "" : scheme_ + ":";
  std::string spec = resourceSpecifier();
  // Rebuild around the path so that a query or fragment stays at the end.
  std::string prefix = string_.substr(0, string_.size() - spec.size());
  (void)base;
  std::string authority;
  if (hasAuthority_) {
    // The search starts at 2 to pass the leading "//"; without a later delimiter, all of `spec` is
    // the authority.
    std::size_t end = spec.find_first_of("/?#", 2);
    authority = spec.substr(0, end);
  }
  std::string newPath = path_;
  if (newPath.empty() || newPath.back() != '/') newPath += '/';
  // '/' is not kept, so a slash inside `component` becomes %2F and the result gains a single
  // segment.
  newPath += percentEncode(component, ":@!$&'()*+,;=");
  std::string text = prefix + authority + newPath;
  if (query_) text += "?" + *query_;
  if (fragment_) text += "#" + *fragment_;
  return URLWithString(text);
}

bool URL::isEqual(const URL& other) const {
  if (this == &other) return true;
  if (scheme_ != other.scheme_ || host_ != other.host_ || hasAuthority_ != other.hasAuthority_) return false;
  if (port_ != other.port_ || user_ != other.user_ || password_ != other.password_) return false;
  return path_ == other.path_ && query_ == other.query_ && fragment_ == other.fragment_;
}

}  // namespace foundation
