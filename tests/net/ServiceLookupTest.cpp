#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "foundation/Posix.h"
#include "net/detail/BackgroundConnection.h"

namespace {

using net::detail::BackgroundConnection;

// Works in `path` while it lives.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~CurrentDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Where a client looks for tidewell-transfer: beside itself, then PATH, and nowhere else.
TEST(ServiceLookupTest, FindsTheServiceBesideTheClientThenOnPath) {
  testsupport::TempDir dir;
  auto make = [&](const std::string& folder, const std::string& name, mode_t mode) {
    std::filesystem::create_directories(dir.file(folder));
    std::string path = dir.file(folder + "/" + name);
    testsupport::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  std::string besideService = make("bin", "tidewell-transfer", 0755);
  std::string client = make("bin", "tidewell", 0755);
  std::string lonelyClient = make("lonely", "tidewell", 0755);
  std::string firstOnPath = make("path1", "tidewell-transfer", 0755);
  std::string secondOnPath = make("path2", "tidewell-transfer", 0755);
  make("unexecutable", "tidewell-transfer", 0644);
  std::filesystem::create_directories(dir.file("folder/tidewell-transfer"));
  make("elsewhere", "unrelated", 0755);

  struct Case {
    const char* name;
    std::string self;
    std::string searchPath;
    std::optional<std::string> found;
  };
  const Case kCases[] = {
      {"beside wins over PATH", client, dir.file("path1"), besideService},
      {"PATH in its order", lonelyClient, dir.file("path2") + ":" + dir.file("path1"), secondOnPath},
      {"past entries without it", lonelyClient, dir.file("elsewhere") + ":" + dir.file("path1"), firstOnPath},
      // The current directory holds one (see below): empty and relative entries never lead there.
      {"not the current directory", lonelyClient, ":.:bin:" + dir.file("path2"), secondOnPath},
      {"only the current directory", lonelyClient, ":.", std::nullopt},
      {"not executable, or a folder: skipped", lonelyClient,
       dir.file("unexecutable") + ":" + dir.file("folder") + ":" + dir.file("path2"), secondOnPath},
      {"neither beside nor on PATH", lonelyClient, dir.file("elsewhere"), std::nullopt},
      {"no PATH at all", lonelyClient, "", std::nullopt},
      {"an unknown own path: PATH only", "", dir.file("path1"), firstOnPath},
  };
  CurrentDirectory here(dir.file("bin"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackgroundConnection::findServiceExecutable(c.self, c.searchPath), c.found);
  }
}

// The running process applies the rule to its own executable and PATH; with PATH empty only the
// one beside it counts (in the build tree a link the build puts beside each program).
TEST(ServiceLookupTest, TheRunningClientUsesItsOwnPlaceAndPath) {
  std::string self = foundation::readLink("/proc/self/exe").value_or("");
  ASSERT_FALSE(self.empty());
  testsupport::TempDir dir;
  std::string onPath = dir.file("tidewell-transfer");
  testsupport::writeFile(onPath, "#!/bin/sh\n");
  ::chmod(onPath.c_str(), 0755);
  testsupport::ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(BackgroundConnection::serviceExecutable(),
            BackgroundConnection::findServiceExecutable(self, dir.path()));
  EXPECT_EQ(BackgroundConnection::serviceExecutable(), foundation::directoryOf(self) + "/tidewell-transfer");
}

// The shipped client holds no path into the tree it was built in: a copy of it installed elsewhere
// could otherwise start that tree's service.
TEST(ServiceLookupTest, TheClientCarriesNoPathOfTheBuildTree) {
  std::string client = testsupport::readFile(TIDEWELL_APP_BINARY);
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client.find(TIDEWELL_SERVICE_BINARY), std::string::npos);
}

}  // namespace
