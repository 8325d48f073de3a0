#include "platform/serial/tty/device_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kavro {
namespace {

TEST(GroupNameOf, ReadsTheGroupFileAndFallsBackToTheNumber) {
  const std::string file =
      (std::filesystem::path(testing::TempDir()) / ("kavro-group-" + std::to_string(getpid())))
          .string();
  // Gid 20 has to get past the comment and the "+nis" line to reach dialout, which wins over the
  // later dialout2. "2x" must not match 2, 21 has an empty name and so gives the number, and the
  // last line lacks its newline.
  std::ofstream(file) << "root:x:0:\n"
                         "# a comment:x:20:\n"
                         "+nis:x:20:\n"
                         "broken:x:2x:\n"
                         "empty:x::\n"
                         ":x:21:\n"
                         "dialout:x:20:alice,bob\n"
                         "dialout2:x:20:\n"
                         "last:x:30";
  const struct {
    gid_t gid;
    const char* name;
  } kCases[] = {
      {0, "root"}, {20, "dialout"}, {30, "last"}, {2, "2"}, {21, "21"}, {65534, "65534"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.gid);
    EXPECT_EQ(GroupNameOf(c.gid, file), c.name);
  }
  EXPECT_EQ(GroupNameOf(20, file + ".missing"), "20");
  std::ofstream(file) << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  EXPECT_EQ(UserNameOf(65534, file), "nobody");
  EXPECT_EQ(UserNameOf(0, file), "0");
  std::filesystem::remove(file);
}

TEST(ModeText, ShowsTheModeAsLsDoes) {
  EXPECT_EQ(ModeText(S_IFCHR | 0660), "crw-rw----");
  EXPECT_EQ(ModeText(S_IFCHR | 0620), "crw--w----");
  EXPECT_EQ(ModeText(S_IFREG | 0755), "-rwxr-xr-x");
  EXPECT_EQ(ModeText(S_IFDIR | 01777), "drwxrwxrwt");
  // Setgid without group execute shows as a capital S in the group's third place.
  EXPECT_EQ(ModeText(S_IFCHR | 02600), "crw---S---");
}

TEST(OwnTerminalUse, NamesTheControllingTerminalAndNothingElse) {
  EXPECT_EQ(OwnTerminalUse(makedev(5, 0)), "its controlling terminal");
  // /dev/null is a character device but no terminal of ours.
  EXPECT_EQ(OwnTerminalUse(makedev(1, 3)), "");
}

}  // namespace
}  // namespace kavro
