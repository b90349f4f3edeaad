#pragma once
// The file manager: the container's standard directories, existence checks, directory creation,
// moves and the removal of one regular file. A move never overwrites an existing item (renameat2
// with RENAME_NOREPLACE; across file systems it copies to a temporary name beside the
// destination, flushes, links it in without replacing and then removes the source). Failures are reported
// through the error out-parameter; the Boolean result agrees with it. Thread-safe: no state.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Object.h"
#include "foundation/URL.h"

namespace foundation {

enum class SearchPathDirectory { library = 5, document = 9, caches = 13, applicationSupport = 14 };
enum class SearchPathDomainMask { user = 1 };

class FileManager : public Object {
 public:
  static std::shared_ptr<FileManager> defaultManager();

  // For the user domain: one URL inside the container (Documents, Library, Library/Caches,
  // Library/Application Support); the directory is not created.
  std::vector<URLRef> URLsForDirectory(SearchPathDirectory directory, SearchPathDomainMask domains) const;

  // Whether anything exists at the path, following symbolic links.
  bool fileExistsAtPath(std::string_view path) const;
  bool fileExistsAtPath(std::string_view path, bool* isDirectory) const;

  // `attributes` is ignored beyond being accepted (default attributes: mode 0700 inside the
  // container). Creating a directory that already exists succeeds with intermediate directories.
  bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, const Record& attributes,
                            ErrorRef* error) const;
  bool moveItemAtURL(const URL& source, const URL& destination, ErrorRef* error) const;
  // Removes the regular file at the URL, and nothing else: whatever else stands at its name (a
  // folder, a symbolic link, a FIFO) stays, with an error that says so. Never recursive.
  bool removeFileAtURL(const URL& url, ErrorRef* error) const;
  // Removes the hidden copies that moves across file systems left in `directory` when their
  // process was killed; a move's source stays until its copy is linked in, so nothing is lost, and
  // a copy that was linked in already is a second name of the stored file. Gives how many went.
  std::size_t removeInterruptedMovesInDirectoryAtURL(const URL& directory) const;

  FileManager() = default;
};

}  // namespace foundation
