// Names a second user planted where the programs open files by name: a link
// in a shared sticky folder, a FIFO, a folder or a hard link in place of a
// file. The programs run as the test's user (root, where the test can plant
// as another user); nothing outside the run's own files may change, and no
// planted name may hold a run up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The second user of the machine.
constexpr uid_t kOtherUser = 65534;

// A shared folder as /tmp is (mode 1777) beside the fixture's own, and a
// file of the test's user outside it that a planted link points to.
struct SharedFolder {
  explicit SharedFolder(const UpgradeFixture& fx)
      : path(fx.work_dir() + "/../pub"), victim(fx.work_dir() + "/../secret") {
    EXPECT_EQ(mkdir(path.c_str(), 0777), 0);
    EXPECT_EQ(chmod(path.c_str(), 01777), 0);
    EXPECT_TRUE(WriteFileBytes(victim, "root's own secret"));
    EXPECT_EQ(chmod(victim.c_str(), 0600), 0);
  }
  // A link at |name| in the shared folder to the victim, made by the other user.
  std::string PlantLink(const std::string& name) const {
    const std::string link = path + "/" + name;
    EXPECT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    return link;
  }
  void ExpectVictimUntouched() const {
    EXPECT_TRUE(ReadFileBytes(victim) == "root's own secret") << victim << " was written";
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  std::string path;
  std::string victim;
};

bool CanPlantAsAnotherUser() { return geteuid() == 0; }

std::vector<std::string> PackCommand(const UpgradeFixture& fx, const std::string& output) {
  return {BuiltProgram("kavro-pack"),
          "--description",
          fx.description(),
          "--loader",
          fx.loader_path(),
          "--flash",
          fx.flash_path(),
          "--output",
          output,
          UpgradeProgram()};
}

TEST(EndToEndPlantedNames, KavroPackWritesNothingThroughAnotherUsersLink) {
  if (!CanPlantAsAnotherUser()) GTEST_SKIP() << "needs root to plant a link as another user";
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  SharedFolder pub(fx);
  const std::string out = pub.PlantLink("out2");
  std::string output;
  EXPECT_EQ(RunProgram(PackCommand(fx, out), &output), 1) << output;
  EXPECT_THAT(output, HasSubstr(out + " is a symbolic link of user 65534"));
  EXPECT_THAT(output, HasSubstr("nothing written"));
  pub.ExpectVictimUntouched();
  std::string listing;
  RunProgram({"/bin/ls", "-A", pub.path}, &listing);
  EXPECT_EQ(listing, "out2\n") << "a temporary file was left";
}

TEST(EndToEndPlantedNames, KavroPackKeepsTheModeOfTheUsersFileItReplaces) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string out = fx.work_dir() + "/packed";
  ASSERT_TRUE(WriteFileBytes(out, "an older build"));
  ASSERT_EQ(chmod(out.c_str(), 0750), 0);
  std::string output;
  ASSERT_EQ(RunProgram(PackCommand(fx, out), &output), 0) << output;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_GT(st.st_size, 100000);
}

// KAVRO_TRACE in a shared folder: another user's link there is not followed,
// and a FIFO neither holds the run up nor keeps a signal from ending it.
TEST(EndToEndPlantedNames, TheTraceIsNeverWrittenThroughALinkNorWaitsForAFifo) {
  const bool as_root = CanPlantAsAnotherUser();
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "another user's link");
    if (!fifo && !as_root) continue;
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    SharedFolder pub(fx);
    const std::string trace = pub.path + "/kavro.trace";
    if (fifo) {
      ASSERT_EQ(mkfifo(trace.c_str(), 0666), 0);
    } else {
      pub.PlantLink("kavro.trace");
    }
    fx.AddModem(1);
    RunOptions options;
    options.environment = {"KAVRO_TRACE=" + trace};
    fx.Start(options);
    ASSERT_TRUE(fx.WaitForText(kProceedQuestion));
    if (fifo) {
      fx.session().Kill(SIGTERM);
      EXPECT_EQ(fx.WaitExit(), 128 + SIGTERM);
    } else {
      fx.Type("n");
      EXPECT_EQ(fx.WaitExit(), 2);
    }
    const std::string errors = fx.session().StandardError();
    EXPECT_THAT(errors, HasSubstr("could not write the trace: " + trace +
                                  (fifo ? " is a FIFO, not a regular file"
                                        : " is a symbolic link of user 65534")));
    pub.ExpectVictimUntouched();
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

// KAVRO_TRACE naming a file the run reads or reports into, under another
// name: the package, its signature, standard output under --json. The file
// stays as it was, and one line says why the trace was not written there.
TEST(EndToEndPlantedNames, TheTraceNeverTakesThePlaceOfTheRunsOwnFiles) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string package = fx.work_dir() + "/../pkgT";
  const std::string packed = ReadFileBytes(fx.program());
  const std::string signature = "untrusted comment: not a real signature\n";
  const std::string run = "cd '" + fx.work_dir() + "' && exec '" + UpgradeProgram() +
                          "' --yes --json --package ../pkgT > ../report.json";
  struct Case {
    const char* what;
    std::string trace;  // as the run's KAVRO_TRACE names it
    bool signed_package;
    std::string words;  // what the refusal names
  };
  const Case cases[] = {
      {"the package", "../pkgT", false, "is the package ../pkgT"},
      {"its signature", "./../pkgT.minisig", true, "is the package's signature ../pkgT.minisig"},
      {"the report", "/dev/stdout", false, "is standard output, which carries the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(package, packed));
    unlink((package + ".minisig").c_str());
    if (c.signed_package) {
      ASSERT_TRUE(WriteFileBytes(package + ".minisig", signature));
    }
    std::string output;
    const int status = RunProgram({"/bin/sh", "-c", run}, &output, {},
                                  {"KAVRO_COM1=none", "KAVRO_COM2=none", "KAVRO_COM3=none",
                                   "KAVRO_COM4=none", "KAVRO_TRACE=" + c.trace});
    EXPECT_THAT(output, HasSubstr("could not write the trace: " + c.trace + " " + c.words));
    EXPECT_TRUE(ReadFileBytes(package) == packed) << "the package was written";
    if (c.signed_package) {
      EXPECT_EQ(ReadFileBytes(package + ".minisig"), signature);
      EXPECT_EQ(status, 110) << output;
    }
    const std::string report = ReadFileBytes(fx.work_dir() + "/../report.json");
    ASSERT_TRUE(nlohmann::json::accept(report)) << report.substr(0, 400);
    EXPECT_EQ(nlohmann::json::parse(report)["status"], status);
  }
}

// A whole upgrade in a folder where the other names the run opens are
// planted: a run folder whose mark is a FIFO, a forged run folder whose
// tmp.002 is a hard link to the user's file, and a folder named as the
// port's UUCP lock. The run goes through, names each on standard error and
// in the trace, and every planted name stays as it was.
TEST(EndToEndPlantedNames, AWholeUpgradePassesOverEveryPlantedName) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  const std::string work = fx.work_dir();
  const std::string fifo_folder = work + "/kavro-upgrade.FIFO01";
  ASSERT_EQ(mkdir(fifo_folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((fifo_folder + "/.run-mark").c_str(), 0600), 0);
  const std::string forged = work + "/kavro-upgrade.HARD01";
  ASSERT_EQ(mkdir(forged.c_str(), 0700), 0);
  ASSERT_TRUE(
      WriteFileBytes(forged + "/.run-mark", "run folder of process 999999, made at 1.000000001\n"));
  ASSERT_TRUE(WriteFileBytes(work + "/users.dat", "the user's data"));
  ASSERT_EQ(link((work + "/users.dat").c_str(), (forged + "/tmp.002").c_str()), 0);
  char* device = realpath(fx.port(1).c_str(), nullptr);
  ASSERT_NE(device, nullptr);
  std::string lock_name = std::string(device).substr(5);
  free(device);
  for (char& c : lock_name) c = c == '/' ? '_' : c;
  const std::string lock = fx.lock_dir() + "/LCK.." + lock_name;
  ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);

  const std::string trace = work + "/../trace.log";
  RunOptions options;
  options.environment = {"KAVRO_TRACE=" + trace};
  fx.Start(options);
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(60)));
  EXPECT_EQ(fx.WaitExit(), 0);

  const std::string errors = fx.session().StandardError();
  EXPECT_THAT(errors, HasSubstr("left ./kavro-upgrade.FIFO01 as it is: it holds no mark of a run"));
  EXPECT_THAT(errors,
              HasSubstr("left ./kavro-upgrade.HARD01 as it is: it holds tmp.002 (2 names)"));
  const std::string lock_words = "no lock file: " + lock + " is a folder, not a lock file";
  EXPECT_THAT(errors, HasSubstr(lock_words));
  EXPECT_THAT(ReadFileBytes(trace), HasSubstr(lock_words));
  struct stat st;
  ASSERT_EQ(stat((work + "/users.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ReadFileBytes(forged + "/tmp.002"), "the user's data");
  ASSERT_EQ(lstat((fifo_folder + "/.run-mark").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fx.ReceivedFlash(1) == fx.flash());
}

}  // namespace
}  // namespace kavro
