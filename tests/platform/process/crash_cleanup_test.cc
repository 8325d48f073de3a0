/*
 * Remembers paths for removal after a crash, triggers that removal directly, and looks at what is
 * left on disk. The remembered paths outlive a single test, so each test ends by emptying the list
 * for the next one.
 */
#include "platform/process/crash_cleanup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace kavro {
namespace {

// Uses lstat, so a link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

TEST(CrashCleanupTest, RemovesTheFilesBeforeTheirFolderAndForgetsWhatTheRunRemovedItself) {
  char pattern[] = "/tmp/kavro-crash-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string loader = folder + "/tmp.001";
  const std::string flash = folder + "/tmp.002";
  const std::string kept = "/tmp/kavro-crash-kept-" + std::to_string(getpid());
  for (const std::string& path : {loader, flash, kept}) std::ofstream(path) << "S0";

  // The folder is remembered first, yet it can only be removed once empty, so the clean-up must
  // not simply follow the order of remembering.
  ASSERT_TRUE(RememberForCrash(folder, true));
  ASSERT_TRUE(RememberForCrash(loader, false));
  ASSERT_TRUE(RememberForCrash(kept, false));
  ForgetForCrash(kept);
  ASSERT_TRUE(RememberForCrash(flash, false));
  RemoveRememberedAfterCrash();

  EXPECT_FALSE(Exists(loader));
  EXPECT_FALSE(Exists(flash));
  EXPECT_FALSE(Exists(folder));
  EXPECT_TRUE(Exists(kept)) << "a forgotten path is never removed";
  unlink(kept.c_str());
  RemoveRememberedAfterCrash();  // nothing is left to remove
}

TEST(CrashCleanupTest, RefusesWhatItHasNoRoomFor) {
  EXPECT_FALSE(RememberForCrash("", false));
  EXPECT_FALSE(RememberForCrash(std::string(5000, 'x'), false));
  int taken = 0;
  // The bound of 20 ends the loop even if nothing is ever refused. The count reaches 8 only when
  // no earlier test left a path remembered.
  while (taken < 20 && RememberForCrash("/nonexistent/kavro-" + std::to_string(taken), false)) {
    ++taken;
  }
  EXPECT_EQ(taken, 8);
  // These paths don't exist, so their places must come free even though there is nothing to
  // delete.
  RemoveRememberedAfterCrash();
  EXPECT_TRUE(RememberForCrash("/nonexistent/kavro-again", false)) << "removal frees the room";
  RemoveRememberedAfterCrash();
}

}  // namespace
}  // namespace kavro
