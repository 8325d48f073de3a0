#include "platform/system/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kavro {
namespace {

std::string MakeFolder() {
  char pattern[] = "/tmp/kavro-helper-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(HelperProcessTest, FindsOnlyExecutableFilesInTheGivenFoldersByTheirBareName) {
  const std::string first = MakeFolder();
  const std::string second = MakeFolder();
  WriteFile(first + "/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  WriteFile(second + "/tool", "#!/bin/sh\n", 0755);
  mkdir((first + "/folder").c_str(), 0755);
  EXPECT_EQ(FindSystemProgram("tool", {first, second}), second + "/tool");
  EXPECT_EQ(FindSystemProgram("folder", {first}), "");
  EXPECT_EQ(FindSystemProgram("missing", {first, second}), "");
  // A name with a path in it never leaves the fixed folders.
  EXPECT_EQ(FindSystemProgram("../" + second.substr(5) + "/tool", {first}), "");
  EXPECT_EQ(FindSystemProgram("", {second}), "");
  EXPECT_EQ(system(("rm -rf " + first + " " + second).c_str()), 0);
}

// What the helper sees: a fixed environment, whatever this process has, and
// none of its descriptors (a serial port and its lock stay this program's).
TEST(HelperProcessTest, ChildGetsAFixedEnvironmentAndNoDescriptorOfOurs) {
  const char* old_path = getenv("PATH");
  const std::string path = old_path != nullptr ? old_path : "/usr/bin:/bin";
  setenv("LD_PRELOAD", "/tmp/evil.so", 1);
  setenv("PATH", "/tmp/evil:/usr/bin", 1);
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);

  HelperResult env = RunHelper(FindSystemProgram("env"), {}, 5000);
  EXPECT_TRUE(env.started);
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");

  HelperResult fds = RunHelper(FindSystemProgram("ls"), {"/proc/self/fd"}, 5000);
  EXPECT_EQ(fds.status, 0);
  // 0, 1 and 2, and the folder ls reads.
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
  close(leaked);
  unsetenv("LD_PRELOAD");
  setenv("PATH", path.c_str(), 1);
}

TEST(HelperProcessTest, ReadsItsOutputTakesItsInputAndGivesHowItEnded) {
  auto started = HelperProcess::Start(FindSystemProgram("cat"), {});
  ASSERT_TRUE(started) << started.failure().What();
  auto cat = std::move(*started);
  EXPECT_TRUE(cat->WriteInput("held\n"));
  EXPECT_TRUE(cat->WaitForOutput("held\n", 5000));
  EXPECT_FALSE(cat->WaitForOutput("never", 50));
  // The end of its input ends it.
  EXPECT_EQ(cat->Stop(0, 5000), 0);
  EXPECT_FALSE(cat->running());
  EXPECT_EQ(cat->Stop(SIGTERM, 0), 0) << "a second stop changes nothing";

  auto sleeping = HelperProcess::Start(FindSystemProgram("sleep"), {"60"});
  ASSERT_TRUE(sleeping);
  auto sleeper = std::move(*sleeping);
  EXPECT_EQ(sleeper->Stop(SIGTERM, 5000), 128 + SIGTERM);

  // One that does not end when asked is killed once its time is up.
  auto stubborn_start =
      HelperProcess::Start(FindSystemProgram("sh"), {"-c", "trap '' TERM; echo ready; sleep 60"});
  ASSERT_TRUE(stubborn_start);
  auto stubborn = std::move(*stubborn_start);
  ASSERT_TRUE(stubborn->WaitForOutput("ready", 5000));
  EXPECT_EQ(stubborn->Stop(SIGTERM, 200), 128 + SIGKILL);

  HelperResult missing = RunHelper("/nonexistent/program", {}, 5000);
  EXPECT_TRUE(missing.started);
  EXPECT_EQ(missing.status, 127);
}

// However this process ends, SIGKILL included, the helper sees it and ends:
// the hold it stands for does not outlive the run.
TEST(HelperProcessTest, HelperEndsWhenItsParentIsKilled) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto helper = HelperProcess::Start(FindSystemProgram("sleep"), {"60"});
    pid_t pid = helper ? (*helper)->pid() : 0;
    (void)!write(report[1], &pid, sizeof pid);
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t helper = 0;
  ASSERT_EQ(read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  close(report[0]);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Alive(helper));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  // The helper was reparented; it is gone once it has been reaped by its new
  // parent, or stands as a zombie whose state says it has ended.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    ended = !(stat >> pid >> comm >> state) || state == "Z";
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended) << "the helper outlived its parent";
}

}  // namespace
}  // namespace kavro
