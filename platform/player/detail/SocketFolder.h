#pragma once
// Where a player's IPC socket is made: a private folder (ours, mode 0700, no link) and a fresh,
// unguessable name in it, so that no other user can put a socket of theirs where we would
// connect or make one of ours answer them. Thread-safe: no shared state.

#include <functional>
#include <string>

#include "foundation/Error.h"

namespace player::detail {

// $XDG_RUNTIME_DIR/tidewell when XDG_RUNTIME_DIR names an absolute path, else Library/Player in
// the container; made with mode 0700 when missing. An error (POSIX domain) when it cannot be made,
// is a symbolic link or no folder, or belongs to another user; a folder of ours that others may
// enter is closed to them (0700) first.
foundation::Result<std::string> preparePrivateFolder();
// The same checks for the folder `path`.
foundation::Result<std::string> preparePrivateFolder(const std::string& path);

// A path in `folder` with a name from `makeName` that nothing holds yet: a name that is taken is
// never used (mpv would remove what is there to put its socket in its place), a new one is drawn,
// a few times. An error when every name was taken or the path would not fit a socket address.
foundation::Result<std::string> chooseSocketPath(const std::string& folder,
                                                 const std::function<std::string()>& makeName);

// A random socket name: "mpv-" and 16 hex digits.
std::string randomSocketName();

}  // namespace player::detail
