#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "EpisodeFileName.h"
#include "TestSupport.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "foundation/URL.h"

namespace {

std::string hashOf(std::string_view url) {
  return foundation::sha256Hex(url, 16);
}

std::string nameOf(std::string_view url) {
  auto parsed = foundation::URL::URLWithString(url);
  EXPECT_TRUE(parsed) << url;
  return parsed ? episodeFileNameForURL(*parsed) : std::string();
}

}  // namespace

TEST(EpisodeFileNameTest, KeepsTheLastSegmentAndPutsTheHashBeforeTheExtension) {
  struct Case {
    std::string_view url;
    std::string_view stem;
    std::string_view extension;
  };
  const Case kCases[] = {
      {"https://h/a/media.mp3", "media", ".mp3"},
      {"https://h/a/b.mp3?x=1#t=10", "b", ".mp3"},
      {"https://h/a/show%20one.m4a", "show one", ".m4a"},
      {"https://h/a/archive.tar.gz", "archive.tar", ".gz"},
      {"https://h/a/noextension", "noextension", ""},
      {"https://h/a/dir/", "dir", ""},
      {"https://h/caf%C3%A9.ogg", "caf\xC3\xA9", ".ogg"},
      {"http://u:p@h/x.mp3?tok=1#f", "x", ".mp3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(nameOf(c.url), std::string(c.stem) + "-" + hashOf(c.url) + std::string(c.extension));
  }
}

TEST(EpisodeFileNameTest, NamesThatWouldLeaveTheFolderOrHideBecomeSafe) {
  struct Case {
    std::string_view url;
    std::string_view stem;  // before "-hash"
    std::string_view extension;
  };
  // Escapes are decoded before the name is cleaned: "..%2F..%2F.bashrc" becomes "../../.bashrc",
  // the last dot starts the extension, and in the stem "../../" the leading dot and both slashes
  // turn into "_", giving "_._.._". Bytes that are not UTF-8, such as %FF, keep their escape.
  const Case kCases[] = {
      {"http://h/a/..%2F..%2F.bashrc", "_._.._", ".bashrc"},
      {"http://h/%2e%2e", "_", ""},
      {"http://h/..", "_", ""},
      {"http://h/.", "_", ""},
      {"http://h/a/%2E%2e%2Fx", "_._x", ""},
      {"http://h", "_", ""},
      {"http://h/", "_", ""},
      {"http://h/a%5Cb.mp3", "a_b", ".mp3"},
      {"http://h/a%00b.mp3", "a_b", ".mp3"},
      {"http://h/a%0Ab%1B%5B2J.mp3", "a_b_[2J", ".mp3"},
      {"http://h/.hidden.mp3", "_hidden", ".mp3"},
      {"http://h/-rf.mp3", "-rf", ".mp3"},
      {"http://h/a%FFb.mp3", "a%FFb", ".mp3"},
      {"http://h/a%C2%85b.mp3", "a_b", ".mp3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string name = nameOf(c.url);
    EXPECT_EQ(name, std::string(c.stem) + "-" + hashOf(c.url) + std::string(c.extension));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_NE(name.front(), '.');
  }
}

TEST(EpisodeFileNameTest, URLsThatEndAlikeKeepTwoNames) {
  std::set<std::string> names{nameOf("http://a/x/media.mp3"), nameOf("http://b/y/media.mp3"),
                              nameOf("http://a/x/media.mp3?id=2")};
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(nameOf("http://a/x/media.mp3"), nameOf("http://a/x/media.mp3"));
}

TEST(EpisodeFileNameTest, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  const std::string kLongStems[] = {std::string(300, 'a'), std::string(10000, 'b'),
                                    std::string(238, 'c') + "%F0%9F%8E%99", std::string(238, 'd') + "%FF%FF"};
  for (const auto& stem : kLongStems) {
    std::string url = "https://h/" + stem + ".mp3";
    SCOPED_TRACE(url.substr(0, 40));
    std::string name = nameOf(url);
    EXPECT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 250u);
    EXPECT_TRUE(foundation::isValidUTF8(name));
    EXPECT_EQ(name.substr(name.size() - 21), "-" + hashOf(url) + ".mp3");
    // A cut never leaves half an escape behind.
    std::string beforeHash = name.substr(0, name.size() - 21);
    auto percent = beforeHash.rfind('%');
    if (percent != std::string::npos) {
      EXPECT_EQ(beforeHash.size() - percent, 3u);
    }
  }
}

// A literal '%' (written "%25") is one character, not the start of an escape: stepping over it as
// "%XX" once split the multi-byte character after it at the cut.
TEST(EpisodeFileNameTest, ACutAfterALiteralPercentLandsOnACharacterBoundary) {
  struct Case {
    std::string_view character;  // percent-encoded
    std::size_t bytes;
  };
  const Case kCharacters[] = {{"%C3%A9", 2}, {"%E2%82%AC", 3}, {"%F0%9F%8E%99", 4}};
  // The stem's budget is 255 bytes less the hash and ".mp3": the '%' is moved across its end.
  for (const auto& c : kCharacters) {
    for (std::size_t before = 220; before <= 240; ++before) {
      std::string url = "https://h/" + std::string(before, 'a') + "%25";
      // Enough characters after it that the name is always cut.
      for (int n = 0; n < 20; ++n)
        url += c.character;
      url += ".mp3";
      SCOPED_TRACE(std::string(c.character) + " after " + std::to_string(before) + " bytes");
      std::string name = nameOf(url);
      EXPECT_TRUE(foundation::isValidUTF8(name));
      EXPECT_LE(name.size(), 255u);
      // Nothing but whole characters is dropped: at most one character's bytes short of the budget.
      EXPECT_GE(name.size(), 255u - (c.bytes - 1));
    }
  }
}

// The folder is listed once for a load; what happens to an episode's name afterwards is decided
// on disk, never by the listing alone: a file removed, replaced by a FIFO or a link, or given
// another URL's attribute after the listing does not count; a file that appears after it is seen
// by the next listing only; the listing never looks into subfolders.
TEST(EpisodeFolderListingTest, AListedNameCountsOnlyWhatIsOnDiskAtItsCheck) {
  enum class After { kept, removed, fifo, linkToAFile, forgedAttribute, appeared, inASubfolder, directory };
  struct Case {
    std::string_view name;
    After after;
    bool counts;
    bool countsNextListing;
  };
  // Names whose file names are cut, or hold a run that looks like a hash, count like any other.
  static const std::string kLong = std::string(300, 'n') + ".mp3";
  const Case kCases[] = {{"kept.mp3", After::kept, true, true},
                         {"looks-0123456789abcdef-like-a-hash.mp3", After::kept, true, true},
                         {"dashes-0123456789abcdef.mp3", After::kept, true, true},
                         {kLong, After::kept, true, true},
                         {"no-extension", After::kept, true, true},
                         {"removed.mp3", After::removed, false, false},
                         {"fifo.mp3", After::fifo, false, false},
                         {"link.mp3", After::linkToAFile, false, false},
                         {"forged.mp3", After::forgedAttribute, false, false},
                         {"appeared.mp3", After::appeared, false, true},
                         {"nested.mp3", After::inASubfolder, false, false},
                         {"directory.mp3", After::directory, false, false}};
  testsupport::TempDir folder;
  testsupport::TempDir elsewhere;
  testsupport::writeFile(elsewhere.file("audio"), "audio");
  auto urlOf = [](std::string_view name) {
    return foundation::URL::URLWithString("https://h/show/" + std::string(name));
  };
  auto pathOf = [&](std::string_view name) { return folder.file(episodeFileNameForURL(*urlOf(name))); };
  for (const auto& c : kCases) {
    if (c.after == After::inASubfolder) {
      std::filesystem::create_directory(folder.file("sub"));
      testsupport::writeFile(folder.file("sub/" + episodeFileNameForURL(*urlOf(c.name))), "audio");
    } else if (c.after == After::directory) {
      std::filesystem::create_directory(pathOf(c.name));
    } else if (c.after != After::appeared) {
      testsupport::writeFile(pathOf(c.name), "audio");
      recordOriginURL(pathOf(c.name), *urlOf(c.name));
    }
  }
  auto directory = foundation::URL::fileURLWithPath(folder.path());
  EpisodeFolderListing listing(directory);

  bool attributesKept = true;
  for (const auto& c : kCases) {
    std::string path = pathOf(c.name);
    switch (c.after) {
      case After::removed:
        std::filesystem::remove(path);
        break;
      case After::fifo:
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case After::linkToAFile:
        std::filesystem::remove(path);
        std::filesystem::create_symlink(elsewhere.file("audio"), path);
        break;
      case After::forgedAttribute: {
        std::string other = "https://h/show/victim.mp3";
        attributesKept = ::setxattr(path.c_str(), kOriginURLAttribute, other.data(), other.size(), 0) == 0;
        break;
      }
      case After::appeared:
        testsupport::writeFile(path, "audio");
        break;
      case After::kept:
      case After::inASubfolder:
      case After::directory:
        break;
    }
  }
  EpisodeFolderListing nextListing(directory);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.after == After::forgedAttribute && !attributesKept) continue;  // no user attributes here
    EXPECT_EQ(listing.holdsEpisodeOf(*urlOf(c.name)), c.counts);
    EXPECT_EQ(nextListing.holdsEpisodeOf(*urlOf(c.name)), c.countsNextListing);
  }
  // A name the folder holds counts for its own URL only, not for another URL ending alike.
  EXPECT_FALSE(listing.holdsEpisodeOf(*foundation::URL::URLWithString("https://other/show/kept.mp3")));
  EXPECT_FALSE(listing.holdsEpisodeOf(*foundation::URL::URLWithString("https://other/show/" + kLong)));
  EXPECT_FALSE(EpisodeFolderListing(nullptr).holdsEpisodeOf(*urlOf("kept.mp3")));
}

// A folder that cannot be listed (it may still be searched) leaves the check to the disk.
TEST(EpisodeFolderListingTest, AFolderThatCannotBeListedIsCheckedOnDiskForEachName) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  testsupport::TempDir folder;
  auto url = foundation::URL::URLWithString("https://h/show/a.mp3");
  testsupport::writeFile(folder.file(episodeFileNameForURL(*url)), "audio");
  ASSERT_EQ(::chmod(folder.path().c_str(), 0300), 0);
  EpisodeFolderListing listing(foundation::URL::fileURLWithPath(folder.path()));
  bool holds = listing.holdsEpisodeOf(*url);
  bool holdsOther = listing.holdsEpisodeOf(*foundation::URL::URLWithString("https://h/show/b.mp3"));
  ::chmod(folder.path().c_str(), 0700);
  EXPECT_TRUE(holds);
  EXPECT_FALSE(holdsOther);
}
