/*
 * Exercises the FileManager operations that store and delete files, on real files in temporary
 * directories. The common rule is that nothing already on disk is lost: a move refuses a taken
 * name, clean-up removes only abandoned copies, and a delete touches only a regular file. Failures
 * come back as a false result with the reason in an ErrorRef, so the tests check the result, the
 * error and the files left behind. An ErrorRef is reused between calls, and is cleared first where
 * a later check expects it to be empty.
 */
#include "foundation/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "TestSupport.h"

namespace {

using foundation::ErrorRef;
using foundation::FileManager;
using foundation::URL;

// Callers dereference the returned reference inside the call's argument list, where the temporary
// lives until the whole call has finished.
foundation::URLRef fileURL(const std::string& path) {
  return URL::fileURLWithPath(path);
}

TEST(FileManagerTest, DocumentsLiveInTheContainer) {
  testsupport::ScopedContainer container;
  auto urls = FileManager::defaultManager()->URLsForDirectory(foundation::SearchPathDirectory::document,
                                                              foundation::SearchPathDomainMask::user);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls.back()->fileSystemPath(), container.path() + "/home/Documents");
  struct stat st {};
  ASSERT_EQ(::stat((container.path() + "/home").c_str(), &st), 0);
  // The mask keeps just the permission bits: the home directory must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileManagerTest, MoveNeverOverwritesAndReportsThroughTheError) {
  testsupport::TempDir dir;
  auto fm = FileManager::defaultManager();
  testsupport::writeFile(dir.file("a"), "new");
  testsupport::writeFile(dir.file("b"), "stored");
  ErrorRef error;
  EXPECT_FALSE(fm->moveItemAtURL(*fileURL(dir.file("a")), *fileURL(dir.file("b")), &error));
  ASSERT_TRUE(error);
  // Code 516 is reported for a destination that exists, and code 4 further down for a source that
  // is missing.
  EXPECT_EQ(error->code(), 516);
  EXPECT_TRUE(error->userInfo()->objectForKey("NSDestinationFilePath"));
  EXPECT_EQ(testsupport::readFile(dir.file("b")), "stored");
  EXPECT_EQ(testsupport::readFile(dir.file("a")), "new");

  // Cleared so that the check after the successful move shows that success leaves the error unset.
  error = nullptr;
  EXPECT_TRUE(fm->moveItemAtURL(*fileURL(dir.file("a")), *fileURL(dir.file("c")), &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(testsupport::readFile(dir.file("c")), "new");
  EXPECT_FALSE(fm->fileExistsAtPath(dir.file("a")));

  EXPECT_FALSE(fm->moveItemAtURL(*fileURL(dir.file("missing")), *fileURL(dir.file("d")), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4);
}

TEST(FileManagerTest, MoveAcrossFileSystemsCopiesWithoutOverwriting) {
  testsupport::TempDir dir;
  struct stat a {
  }, b{};
  // A rename cannot cross devices, so two different device numbers are what force the move to
  // copy. Without a second file system the test would repeat the plain move, so it is skipped.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm on another device) to move across";
  // The process id keeps test runs that share /dev/shm from using the same source file.
  std::string source = "/dev/shm/tidewell-move-test-" + std::to_string(::getpid());
  testsupport::writeFile(source, std::string(200000, 'z'));
  auto fm = FileManager::defaultManager();
  testsupport::writeFile(dir.file("taken"), "keep");
  ErrorRef error;
  EXPECT_FALSE(fm->moveItemAtURL(*fileURL(source), *fileURL(dir.file("taken")), &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(testsupport::readFile(dir.file("taken")), "keep");
  error = nullptr;
  EXPECT_TRUE(fm->moveItemAtURL(*fileURL(source), *fileURL(dir.file("moved")), &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(testsupport::readFile(dir.file("moved")), std::string(200000, 'z'));
  // The source must go once the copy is complete, or the move would have been only a copy.
  EXPECT_FALSE(fm->fileExistsAtPath(source));
  ::unlink(source.c_str());
}

// A kill during a move across file systems leaves its hidden copy; the next start removes it,
// and only it: a copy that a running move holds, the episodes and other files stay.
TEST(FileManagerTest, CopiesThatInterruptedMovesLeftAreRemoved) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file(".tidewell-move-Ab12Cd"), std::string(5000, 'p'));
  testsupport::writeFile(dir.file(".tidewell-move-Live01"), "in progress");
  testsupport::writeFile(dir.file("episode.mp3"), "whole");
  testsupport::writeFile(dir.file(".hidden"), "mine");
  // A directory with a matching name must survive too: the name alone does not make something a
  // leftover copy.
  ASSERT_EQ(::mkdir(dir.file(".tidewell-move-Dir001").c_str(), 0700), 0);
  int live = ::open(dir.file(".tidewell-move-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // The lock marks this copy as belonging to a running move. An flock lock belongs to the open
  // file description, so it also turns away a second open of the file within this same process.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  auto fm = FileManager::defaultManager();
  // Only Ab12Cd counts: Live01 is locked, Dir001 is a directory and the other names do not match.
  EXPECT_EQ(fm->removeInterruptedMovesInDirectoryAtURL(*fileURL(dir.path())), 1u);
  EXPECT_FALSE(fm->fileExistsAtPath(dir.file(".tidewell-move-Ab12Cd")));
  for (const char* name : {".tidewell-move-Live01", "episode.mp3", ".hidden", ".tidewell-move-Dir001"})
    EXPECT_TRUE(fm->fileExistsAtPath(dir.file(name))) << name;
  ::close(live);
  // Closing the descriptor released the lock, so Live01 is now a leftover and is the one file
  // removed.
  EXPECT_EQ(fm->removeInterruptedMovesInDirectoryAtURL(*fileURL(dir.path())), 1u);
  EXPECT_EQ(fm->removeInterruptedMovesInDirectoryAtURL(*fileURL(dir.file("missing"))), 0u);
}

TEST(FileManagerTest, DirectoriesAreCreatedOnDemandAndAFileInTheWayIsAnError) {
  testsupport::TempDir dir;
  auto fm = FileManager::defaultManager();
  ErrorRef error;
  EXPECT_TRUE(fm->createDirectoryAtURL(*fileURL(dir.file("x/y/Episodes")), true, nullptr, &error));
  EXPECT_FALSE(error);
  // Creating a directory that already exists is a success, so callers need not check for it first.
  EXPECT_TRUE(fm->createDirectoryAtURL(*fileURL(dir.file("x/y/Episodes")), true, nullptr, &error));
  EXPECT_FALSE(error);
  bool isDirectory = false;
  EXPECT_TRUE(fm->fileExistsAtPath(dir.file("x/y/Episodes"), &isDirectory));
  EXPECT_TRUE(isDirectory);

  testsupport::writeFile(dir.file("Episodes"), "a regular file");
  // The flag is still true from the check above, so this shows that it is also written when the
  // path is a plain file.
  EXPECT_TRUE(fm->fileExistsAtPath(dir.file("Episodes"), &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_FALSE(fm->createDirectoryAtURL(*fileURL(dir.file("Episodes")), true, nullptr, &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(testsupport::readFile(dir.file("Episodes")), "a regular file");
  EXPECT_FALSE(fm->fileExistsAtPath(""));
}

// A delete of an episode's file removes that one regular file; whatever else was swapped in at its
// name stays as it is, and the error says so.
TEST(FileManagerTest, RemovingAFileRemovesOnlyARegularFileAndNeverRecurses) {
  testsupport::TempDir dir;
  auto fm = FileManager::defaultManager();
  testsupport::writeFile(dir.file("target"), "elsewhere");
  struct Case {
    std::string name;
    // Puts the case's item at the path it is given. An ASSERT that fails inside it leaves only the
    // lambda, and the loop goes on.
    std::function<void(const std::string&)> make;
    bool removed;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"regular.mp3", [](const std::string& p) { testsupport::writeFile(p, "episode"); }, true, ""},
      {"folder.mp3",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         testsupport::writeFile(p + "/canary", "keep me");
       },
       false, "a folder is in its place, nothing was deleted"},
      {"link.mp3",
       [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("target").c_str(), p.c_str()), 0); }, false,
       "a symbolic link is in its place, nothing was deleted"},
      {"fifo.mp3", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "not a regular file is in its place, nothing was deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    c.make(path);
    ErrorRef error;
    EXPECT_EQ(fm->removeFileAtURL(*fileURL(path), &error), c.removed);
    struct stat st {};
    if (c.removed) {
      EXPECT_FALSE(error);
      // lstat looks at the name itself. With stat, a link whose target is gone would look like a
      // removed file.
      EXPECT_NE(::lstat(path.c_str(), &st), 0);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), c.reason);
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  }
  // The folder's content shows that the delete did not recurse, and the next line shows that it
  // did not follow the link to its target.
  EXPECT_EQ(testsupport::readFile(dir.file("folder.mp3/canary")), "keep me");
  EXPECT_EQ(testsupport::readFile(dir.file("target")), "elsewhere");

  ErrorRef error;
  EXPECT_FALSE(fm->removeFileAtURL(*fileURL(dir.file("missing.mp3")), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4);
}

}  // namespace
