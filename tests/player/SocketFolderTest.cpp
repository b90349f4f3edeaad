/*
 * Checks, on a real file system, that the player's socket gets a private folder and an unused
 * name. Each test builds a temporary folder, puts something in the way, calls the function under
 * test and compares both the error code and what is left on disk. The folder tests go through
 * preparePrivateFolder, once with the path worked out from XDG_RUNTIME_DIR or the container and
 * once with a path passed in. The name test hands chooseSocketPath its own generators, so that it
 * decides which names are drawn and in what order.
 */
#include "player/detail/SocketFolder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Posix.h"

namespace {

// Uses lstat, so a link reports itself and not what it leads to. When the call fails the zeroed
// struct gives 0, which is neither a folder nor a socket, so the caller's type check fails too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(SocketFolderTest, TheFolderIsMadeOursAndPrivateAndAnythingElseAtItsNameIsRefused) {
  testsupport::ScopedContainer container;
  testsupport::TempDir runtime;
  struct Case {
    const char* name;
    std::optional<std::string> runtimeDirectory;
    std::function<void(const std::string&)> prepare;  // puts something at the folder's name
    std::string expectedFolder;
    // An errno value, compared with the code of the returned error.
    int error;  // 0: usable
  };
  std::string inRuntime = runtime.file("tidewell");
  std::string inContainer = foundation::Container::libraryPath() + "/Player";
  std::string elsewhere = runtime.file("elsewhere");
  const Case kCases[] = {
      {"made when missing", runtime.path(), [](const std::string&) {}, inRuntime, 0},
      {"ours but open to others", runtime.path(),
       [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, inRuntime, 0},
      {"a link to a folder of ours", runtime.path(),
       [&](const std::string& p) {
         // The target is a folder of ours with mode 0700, so it would pass if the link were
         // followed. The link itself is the only ground for ELOOP.
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       },
       inRuntime, ELOOP},
      {"a file", runtime.path(), [](const std::string& p) { testsupport::writeFile(p, "x"); }, inRuntime,
       ENOTDIR},
      {"no runtime folder", std::nullopt, [](const std::string&) {}, inContainer, 0},
      {"a relative runtime folder", std::string("relative/run"), [](const std::string&) {}, inContainer, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDirectory);
    // Cases share these paths, so each starts with all three gone. remove_all takes away a link
    // itself, not the folder it leads to.
    std::filesystem::remove_all(inRuntime);
    std::filesystem::remove_all(inContainer);
    std::filesystem::remove_all(elsewhere);
    c.prepare(c.expectedFolder);
    auto folder = player::detail::preparePrivateFolder();
    if (c.error != 0) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error()->code(), c.error);
      // The message has to name the refused folder, so that the user knows which path to look at.
      EXPECT_NE(folder.error()->localizedDescription().find(c.expectedFolder), std::string::npos)
          << folder.error()->localizedDescription();
      continue;
    }
    ASSERT_TRUE(folder) << folder.error()->description();
    EXPECT_EQ(*folder, c.expectedFolder);
    EXPECT_TRUE(S_ISDIR(modeOf(*folder)));
    // For the folder made beforehand with 0755, this shows that it was tightened to 0700 and not
    // merely accepted.
    EXPECT_EQ(modeOf(*folder) & 0777, 0700u);
  }
  // The link's target was left as it was.
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/anything"));
}

TEST(SocketFolderTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another user here";
  testsupport::TempDir runtime;
  std::string path = runtime.file("tidewell");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The mode is already 0700, so after this only the owner is wrong and EPERM can come from
  // nothing else.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto folder = player::detail::preparePrivateFolder(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error()->code(), EPERM);
  EXPECT_NE(folder.error()->localizedDescription().find("another user"), std::string::npos);
}

TEST(SocketFolderTest, ATakenSocketNameIsNeverUsed) {
  testsupport::TempDir folder;
  // Taken: a file, a socket, a link that leads nowhere.
  testsupport::writeFile(folder.file("file"), "x");
  foundation::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = folder.file("socket");
  // The extra byte copies the terminating NUL. The temporary path has to fit in sun_path, which
  // holds 108 bytes on Linux.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding alone creates the socket file; nothing needs to listen for the name to be taken.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A check that follows links would find nothing here and call the name free.
  ASSERT_EQ(::symlink("/nonexistent/target", folder.file("dangling").c_str()), 0);

  std::vector<std::string> names = {"file", "socket", "dangling", "fresh"};
  std::size_t next = 0;
  // Each draw moves next on by one, so three refusals lead to "fresh" at index 3. A fifth draw
  // would run past the vector.
  auto chosen = player::detail::chooseSocketPath(folder.path(), [&] { return names[next++]; });
  ASSERT_TRUE(chosen) << chosen.error()->description();
  EXPECT_EQ(*chosen, folder.file("fresh"));

  // When every name drawn is taken, none is used.
  auto taken = player::detail::chooseSocketPath(folder.path(), [] { return std::string("socket"); });
  // This generator repeats one taken name for ever, so the call returns only because the number of
  // tries is bounded.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error()->code(), EEXIST);
  // The socket is still there: the taken name was not freed by deleting it.
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath)));

  // A path that no socket address can hold.
  auto tooLong = player::detail::chooseSocketPath(folder.path() + "/" + std::string(120, 'd'),
                                                  player::detail::randomSocketName);
  // The 120 letters alone exceed the 108 bytes of sun_path. The folder does not exist either, yet
  // the length is what gets reported.
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error()->code(), ENAMETOOLONG);

  // Random names differ and hide nothing in their shape.
  std::string a = player::detail::randomSocketName();
  std::string b = player::detail::randomSocketName();
  EXPECT_NE(a, b);
  // Only the length is compared: 4 for "mpv-", 16 digits and 5 for ".sock" make 25.
  EXPECT_EQ(a.size(), std::string("mpv-0123456789abcdef.sock").size());
}

}  // namespace
