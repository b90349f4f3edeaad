/*
 * Turns file URLs into paths, acts on them with POSIX calls and reports failures as Cocoa-domain
 * errors that carry the underlying errno. A move tries the cheapest way first: an exclusive
 * rename, then a hard link, then a copy through a hidden temporary file. The cleanup method
 * recognises such copies by their name prefix and skips those whose lock is held. The manager
 * keeps no state, so what holds between two steps rests on the kernel's atomic calls and on open
 * descriptors.
 */
#include "foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/Container.h"
#include "foundation/CrashPoint.h"
#include "foundation/Posix.h"

namespace foundation {
namespace {

constexpr long kFileNoSuchFile = 4;
constexpr long kFileWriteUnknown = 512;
constexpr long kFileWriteFileExists = 516;
constexpr long kFileWriteNoPermission = 513;
constexpr long kFileWriteOutOfSpace = 640;

ErrorRef fileError(int errnum, const std::string& what, const std::string& source,
                   const std::string& destination) {
  // Starts from the general write error, and a known errno replaces it: ENOSPC gives 640, while
  // EXDEV or ENOTDIR matches no case and stays 512. The errno itself survives in
  // NSUnderlyingError.
  long code = kFileWriteUnknown;
  if (errnum == EEXIST || errnum == ENOTEMPTY) code = kFileWriteFileExists;
  if (errnum == ENOENT) code = kFileNoSuchFile;
  if (errnum == EACCES || errnum == EPERM || errnum == EROFS) code = kFileWriteNoPermission;
  if (errnum == ENOSPC || errnum == EDQUOT) code = kFileWriteOutOfSpace;
  Value::Members info;
  info.emplace_back("NSFilePath", Value::string(source));
  if (!destination.empty()) info.emplace_back("NSDestinationFilePath", Value::string(destination));
  info.emplace_back("NSUnderlyingError", Value::string(Error::posix(errnum, "")->description()));
  return Error::make(Error::kCocoaDomain, code, what + ": " + std::strerror(errnum),
                     Value::object(std::move(info)));
}

void setError(ErrorRef* slot, ErrorRef error) {
  if (slot) *slot = std::move(error);
}

// Flushes the folder entry, since fsync on a file does not by itself make its name durable. This
// is best effort: a failure is ignored, because the move has already happened by then.
void syncDirectoryOf(const std::string& path) {
  FileDescriptor fd(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Must stay equal to the start of the mkostemp template in copyAcross, or the cleanup would no
// longer find the copies.
constexpr std::string_view kMoveCopyPrefix = ".tidewell-move-";

// Copies a regular file to a fresh temporary name beside `destination`, flushes it and links it
// in under the final name without replacing anything; the source is removed last. The copy is
// locked while it is made, so that only one a kill left behind counts as interrupted.
int copyAcross(const std::string& source, const std::string& destination) {
  auto opened = openRegularFile(source, O_RDONLY);
  if (!opened) return static_cast<int>(opened.error()->code());
  FileDescriptor in = std::move(*opened);
  // The copy sits in the destination's folder because link() cannot cross file systems. mkostemp
  // writes the chosen name over the X's, so `temp` then holds the real path.
  std::string temp = directoryOf(destination) + "/.tidewell-move-XXXXXX";
  FileDescriptor out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  ::flock(out.get(), LOCK_EX);
  int result = 0;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    // write() may accept less than it was given: if 65536 bytes were read and 40000 written, the
    // next pass writes the other 25536 from offset 40000. The break on an error leaves only this
    // inner loop, hence the check of `result` after it.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = errno;
        break;
      }
      done += w;
    }
    if (result) break;
  }
  // The contents are flushed before the final name exists, so that name should not appear on a
  // half-written file after a crash. A failing close counts too, but the first error is the one
  // kept.
  if (!result && ::fsync(out.get()) != 0) result = errno;
  if (out.close() != 0 && !result) result = errno;
  in.reset();
  // link() fails with EEXIST if something took the name during the copy. The temporary name goes
  // either way; after a successful link the file lives on under the final one.
  if (!result && ::link(temp.c_str(), destination.c_str()) != 0) result = errno;
  ::unlink(temp.c_str());
  if (result) return result;
  // The new name is flushed before the source is removed, so an interruption between the steps
  // leaves two files rather than none.
  syncDirectoryOf(destination);
  ::unlink(source.c_str());
  return 0;
}

}  // namespace

std::shared_ptr<FileManager> FileManager::defaultManager() {
  static auto manager = std::make_shared<FileManager>();
  return manager;
}

std::vector<URLRef> FileManager::URLsForDirectory(SearchPathDirectory directory, SearchPathDomainMask) const {
  std::string path;
  switch (directory) {
    case SearchPathDirectory::document:
      path = Container::documentsPath();
      break;
    case SearchPathDirectory::library:
      path = Container::libraryPath();
      break;
    case SearchPathDirectory::caches:
      path = Container::libraryPath() + "/Caches";
      break;
    case SearchPathDirectory::applicationSupport:
      path = Container::libraryPath() + "/Application Support";
      break;
  }
  auto url = URL::fileURLWithPath(path);
  if (!url) return {};
  return {url};
}

bool FileManager::fileExistsAtPath(std::string_view path) const {
  return fileExistsAtPath(path, nullptr);
}

// stat follows links, so a dangling link counts as absent. `isDirectory` is written only when the
// item exists.
bool FileManager::fileExistsAtPath(std::string_view path, bool* isDirectory) const {
  if (path.empty()) return false;
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, const Record&,
                                       ErrorRef* error) const {
  std::string path = url.fileSystemPath();
  if (path.empty()) {
    setError(error,
             Error::make(Error::kCocoaDomain, kFileWriteUnknown, "not a file URL: " + url.absoluteString()));
    return false;
  }
  // Here an existing directory is a failure: EEXIST becomes code 516.
  if (!withIntermediateDirectories) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    setError(error, fileError(errno, "cannot create directory", path, ""));
    return false;
  }
  // Create each missing ancestor in turn; one that exists as something other than a directory
  // fails the call.
  std::string partial;
  std::size_t pos = 0;
  // For "/a/b" the search from index 1 finds the slash at 2 and gives "/a"; the next search finds
  // none, so the last pass handles the whole path and the loop ends.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        setError(error, fileError(ENOTDIR, "cannot create directory", path, ""));
        return false;
      }
      continue;
    }
    // EEXIST is accepted because another thread or process may create the directory between the
    // stat and the mkdir.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      setError(error, fileError(errno, "cannot create directory", path, ""));
      return false;
    }
  }
  return true;
}

bool FileManager::moveItemAtURL(const URL& source, const URL& destination, ErrorRef* error) const {
  std::string from = source.fileSystemPath(), to = destination.fileSystemPath();
  if (from.empty() || to.empty()) {
    setError(error, Error::make(Error::kCocoaDomain, kFileWriteUnknown, "not a file URL"));
    return false;
  }
  // The kernel checks the destination and renames in one step, so no other process can slip a file
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    crashPoint("after_rename_before_dirsync");
    syncDirectoryOf(to);
    return true;
  }
  // Saved at once, as later calls may overwrite errno. If the link fallback fails, its errno
  // replaces this one, so an EXDEV from either attempt leads to the copy.
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without RENAME_NOREPLACE: link() never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      syncDirectoryOf(to);
      return true;
    }
    e = errno;
  }
  if (e == EXDEV) {
    struct stat st {};
    // Refuses an occupied name before copying a whole file for nothing; lstat also sees a dangling
    // link there. The link() in copyAcross remains the deciding check.
    if (::lstat(to.c_str(), &st) == 0) {
      e = EEXIST;
    } else {
      e = copyAcross(from, to);
      if (e == 0) return true;
    }
  }
  setError(error, fileError(e, "cannot move file", from, to));
  return false;
}

std::size_t FileManager::removeInterruptedMovesInDirectoryAtURL(const URL& directory) const {
  std::string path = directory.fileSystemPath();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return 0;
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // A name shorter than the prefix is simply unequal, since substr stops at its end.
    if (name.substr(0, kMoveCopyPrefix.size()) != kMoveCopyPrefix) continue;
    auto fd = openRegularFileAt(::dirfd(dir.get()), entry->d_name, O_RDONLY);
    // A move under way in another process holds its copy's lock.
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

bool FileManager::removeFileAtURL(const URL& url, ErrorRef* error) const {
  std::string path = url.fileSystemPath();
  // "/a/b.txt" gives the name "b.txt", while "/a/b/" gives an empty name and is refused, as are
  // "." and "..".
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.empty() || name.empty() || name == "." || name == "..") {
    setError(error,
             Error::make(Error::kCocoaDomain, kFileWriteUnknown, "not a file URL: " + url.absoluteString()));
    return false;
  }
  // The look and the removal both go through this descriptor, so they act in the same folder even
  // if its path is renamed or replaced meanwhile.
  FileDescriptor directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    setError(error, fileError(errno, "cannot remove", path, ""));
    return false;
  }
  // Whatever stands at the name now is looked at itself (no link followed) and goes only when it
  // is a regular file. unlinkat without AT_REMOVEDIR never removes a folder, so a folder swapped
  // in after the look stays, with everything in it; a link swapped in loses only itself.
  struct stat st {};
  if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    setError(error, fileError(errno, "cannot remove", path, ""));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    setError(error, Error::make(Error::kCocoaDomain, kFileWriteUnknown,
                                std::string(S_ISDIR(st.st_mode)   ? "a folder"
                                            : S_ISLNK(st.st_mode) ? "a symbolic link"
                                                                  : "not a regular file") +
                                    " is in its place, nothing was deleted",
                                makeObject({{"NSFilePath", Value::string(path)}})));
    return false;
  }
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
    setError(error, fileError(errno, "cannot remove", path, ""));
    return false;
  }
  return true;
}

}  // namespace foundation
