#pragma once
// An immutable URL made from a string the way a careful URL parser of the platform does it:
// URLWithString gives no URL for a string that is not well formed (white space, control or
// non-ASCII characters, a bad percent escape, a character URLs do not allow, a second '#').
// absoluteString is the string exactly as given. Thread-safe: values never change.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class URL;
using URLRef = std::shared_ptr<const URL>;

class URL {
 public:
  static URLRef URLWithString(std::string_view string);
  // A file URL for an absolute path ("file:///a/b%20c"); nullptr for a relative or empty path.
  static URLRef fileURLWithPath(std::string_view path);

  const std::string& absoluteString() const { return string_; }
  // Lower-cased scheme without its colon; empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  // The text after the scheme's colon ("//host/path?q" for "http://host/path?q").
  std::string resourceSpecifier() const;
  bool hasAuthority() const { return hasAuthority_; }
  // Host without brackets for IPv6 ("::1"); empty when there is none.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The path, percent-decoded ("/a b" for "/a%20b"); where decoding gives invalid UTF-8 or a NUL,
  // the escapes stay as written.
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The last segment of the path without query or fragment, decoded like path(): "b.mp3" for
  // "https://h/a/b.mp3?x=1", "a" for "http://h/a/", "/" for "http://h/", "" for "http://h".
  std::string lastPathComponent() const;

  bool isFileURL() const { return scheme_ == "file"; }
  // For a file URL, the decoded path; empty otherwise.
  std::string fileSystemPath() const;

  // This URL with `component` appended to its path as one segment (percent-encoded as needed);
  // a '/' between them is added when missing.
  URLRef URLByAppendingPathComponent(std::string_view component) const;

  // Same URL: scheme and host compared without regard to case, everything else as written.
  bool isEqual(const URL& other) const;

  struct Private;
  URL(std::string string, const Private&);

 private:
  std::string string_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::string user_;
  std::string password_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  friend struct URLParser;
};

// Whether `c` may stand as written anywhere in a URL: RFC 3986's unreserved and reserved
// characters and '%' (which must begin an escape); '[' and ']' belong only around an IPv6 host.
bool isURLCharacter(char c);

inline bool isEqual(const URLRef& a, const URLRef& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}

}  // namespace foundation
