/*
 * Wraps lstat and the link-preserving xattr calls, copying each string view into a std::string
 * first because the system calls need terminated paths and names. The readers fold failure into
 * false or nullopt, while the setter turns errno into an ErrorRef.
 */
#include "foundation/FileAttributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

namespace foundation {

bool isRegularFileAtPath(std::string_view path) {
  std::string p(path);
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> extendedAttributeAtPath(std::string_view path, std::string_view name) {
  std::string p(path), n(name);
  // The size first; a value that grows between the two calls is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = ::lgetxattr(p.c_str(), n.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    // The spare byte keeps the second call's length above zero: with length 0 it would only report
    // the size again, not read. Cutting the result to `read` drops the padding.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    ssize_t read = ::lgetxattr(p.c_str(), n.c_str(), buffer.data(), buffer.size());
    if (read >= 0) return std::string(buffer.data(), static_cast<std::size_t>(read));
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

bool setExtendedAttributeAtPath(std::string_view path, std::string_view name, std::string_view value,
                                ErrorRef* error) {
  std::string p(path), n(name);
  if (::lsetxattr(p.c_str(), n.c_str(), value.data(), value.size(), 0) == 0) return true;
  if (error) *error = Error::posix(errno, "cannot set the attribute " + n + " of " + p);
  return false;
}

}  // namespace foundation
