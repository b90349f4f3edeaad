#pragma once
// What a path itself is, without following a symbolic link at its end: whether it is a regular
// file, and its extended attributes (user.* names; file systems without them read as having none).
// Thread-safe: no state.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace foundation {

// Whether `path` names a regular file; a symbolic link, a directory, a FIFO or a device is not one.
bool isRegularFileAtPath(std::string_view path);

// The value of the extended attribute `name` of `path`; nullopt when the item has none of that
// name, the file system keeps none, or it cannot be read.
std::optional<std::string> extendedAttributeAtPath(std::string_view path, std::string_view name);
// Sets the extended attribute `name` of `path` to `value`. Fails (with an error in `error`) where
// the file system keeps no such attributes, or the value is larger than it allows.
bool setExtendedAttributeAtPath(std::string_view path, std::string_view name, std::string_view value,
                                ErrorRef* error);

}  // namespace foundation
