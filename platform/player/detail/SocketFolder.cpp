/*
 * Picks the path where mpv is told to make its IPC socket. The folder is settled first, created if
 * missing and then checked for its kind, owner and mode; after that, names are drawn until one is
 * free in it. The socket is not created here and the name is not reserved. A failure is returned
 * as an error, which the session keeps while it plays on without IPC.
 */
#include "player/detail/SocketFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/Container.h"
#include "foundation/Posix.h"

namespace player::detail {

namespace {

constexpr int kNameAttempts = 4;

foundation::ErrorRef folderError(int code, const std::string& path, const std::string& why) {
  return foundation::Error::make(foundation::Error::kPOSIXDomain, code,
                                 "the player's socket folder " + path + " " + why);
}

}  // namespace

foundation::Result<std::string> preparePrivateFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value counts as unset; a relative one would make the folder depend on the
  // working directory.
  if (runtime && runtime[0] == '/') return preparePrivateFolder(std::string(runtime) + "/tidewell");
  return preparePrivateFolder(foundation::Container::libraryPath() + "/Player");
}

foundation::Result<std::string> preparePrivateFolder(const std::string& path) {
  // EEXIST says only that something has this name; the checks below decide whether it will do.
  // Just the last level is made, so a missing parent is an error.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return foundation::Error::posix(errno, "cannot make the player's socket folder " + path);
  // Opened without following a link, and checked through that descriptor: what is checked is what
  // the socket goes into.
  foundation::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // Saved first, since the lstat below may overwrite errno.
    int e = errno;
    // With O_DIRECTORY a link reads as ENOTDIR: what is there says which it is.
    struct stat st {};
    if (e == ELOOP || (e == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return folderError(ELOOP, path, "is a symbolic link");
    if (e == ENOTDIR) return folderError(e, path, "is no folder");
    return foundation::Error::posix(e, "cannot open the player's socket folder " + path);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return foundation::Error::posix(errno, "cannot look at " + path);
  if (st.st_uid != ::geteuid()) return folderError(EPERM, path, "belongs to another user");
  // Any bit for group or others triggers the change: 0755 & 077 is 055, so it becomes 0700, while
  // 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
    return foundation::Error::posix(errno, "cannot close the player's socket folder " + path + " to others");
  return path;
}

foundation::Result<std::string> chooseSocketPath(const std::string& folder,
                                                 const std::function<std::string()>& makeName) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = folder + "/" + makeName();
    // An equal size is refused too, as the ending NUL needs a byte. The session copies size() + 1
    // bytes into sun_path and relies on this bound.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
      return foundation::Error::make(foundation::Error::kPOSIXDomain, ENAMETOOLONG,
                                     "the player's socket path " + path + " is too long for a socket");
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as taken. So does a name whose lookup
    // fails for another reason than ENOENT.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return foundation::Error::make(foundation::Error::kPOSIXDomain, EEXIST,
                                 "every name tried for the player's socket in " + folder + " is taken");
}

std::string randomSocketName() {
  return "mpv-" + foundation::randomHex(8) + ".sock";
}

}  // namespace player::detail
