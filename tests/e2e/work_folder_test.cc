// The working folder as the runs in it share it, with the real programs: a
// run's temporary files live in a folder of its own, so the user's files of
// the same names, a second run started meanwhile and a run killed on the way
// never cost anyone an image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::chrono::seconds kWholeRun{90};

// The user's own files of the names the temporary files once had.
const std::vector<std::string> kUsersFiles = {"TMP.001", "tmp.001", "tmp.002"};

void PutUsersFiles(const std::string& folder) {
  for (const std::string& name : kUsersFiles) {
    ASSERT_TRUE(WriteFileBytes(folder + "/" + name, "the user's " + name));
  }
}

void ExpectUsersFiles(const std::string& folder) {
  for (const std::string& name : kUsersFiles) {
    EXPECT_EQ(ReadFileBytes(folder + "/" + name), "the user's " + name) << name;
  }
}

// The run folders (kavro-upgrade.XXXXXX) in |fx|'s working folder.
std::vector<std::string> RunFolders(const UpgradeFixture& fx) {
  std::vector<std::string> folders;
  for (const std::string& name : fx.WorkFiles()) {
    if (name.rfind("kavro-upgrade.", 0) == 0) folders.push_back(name);
  }
  return folders;
}

// Runs the utility in |folder| instead of its fixture's own working folder.
RunOptions InFolder(const std::string& folder) {
  RunOptions options;
  options.command_prefix = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder};
  return options;
}

// A run that needs no person: the answers come on standard input and the
// screen goes to a plain log, so that it goes on while the test attends to
// another run. Its modem takes the bytes at the line's pace, and its flash
// code is long enough for the upload to take a while.
FirmwareShape SlowUpload() {
  FirmwareShape shape;
  shape.flash_records = 2500;
  return shape;
}

void StartUnattended(UpgradeFixture& fx) {
  fx.AddModem(1, {"--pace"});
  RunOptions options;
  options.standard_input = "yy\ry";
  options.capture_standard_output = true;
  fx.Start(options);
}

::testing::AssertionResult WaitForFlashUpload(UpgradeFixture& fx) {
  TerminalSession& run = fx.session();
  if (run.WaitFor(
          [&] { return run.StandardOutput().find("4 Uploading flash code") != std::string::npos; },
          std::chrono::seconds(30))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the flash code upload never started:\n"
         << run.StandardOutput() << "\nstderr: " << run.StandardError();
}

TEST(EndToEndWorkFolder, AnAnswerNTouchesNoFile) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  PutUsersFiles(fx.work_dir());
  fx.AddModem(1);
  fx.Start();
  ASSERT_TRUE(fx.WaitForText(kProceedQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 2);
  EXPECT_EQ(fx.WorkFiles(), kUsersFiles);
  ExpectUsersFiles(fx.work_dir());
  EXPECT_TRUE(fx.LeftNothingBehind());
}

// The second run makes, writes and removes its own images while the first
// one sends its own: each modem gets the firmware of its own run.
TEST(EndToEndWorkFolder, ASecondRunDuringTheUploadLeavesTheFirstRunsImagesAlone) {
  UpgradeFixture first(SlowUpload());
  ASSERT_TRUE(first.ready());
  PutUsersFiles(first.work_dir());
  StartUnattended(first);
  ASSERT_TRUE(WaitForFlashUpload(first));
  const std::vector<std::string> first_folder = RunFolders(first);
  ASSERT_EQ(first_folder.size(), 1u);

  FirmwareShape other;
  other.seed = 2;  // images unlike the first run's
  UpgradeFixture second(other);
  ASSERT_TRUE(second.ready());
  ASSERT_NE(second.flash(), first.flash());
  second.AddModem(1);
  second.Start(InFolder(first.work_dir()));
  ASSERT_TRUE(second.AcceptUpload());
  ASSERT_TRUE(second.WaitForRow(1, kSuccessLine, kWholeRun));
  EXPECT_EQ(second.WaitExit(), 0);
  // The first run's folder is locked while it lives: the second passed over
  // it and said why.
  EXPECT_EQ(second.StandardErrorBesideUnsetPorts(),
            "kavro-upgrade: left ./" + first_folder[0] +
                " as it is: a run that is still going holds it\n");
  ASSERT_TRUE(first.session().running()) << "the runs did not overlap";
  EXPECT_EQ(RunFolders(first), first_folder);

  EXPECT_EQ(first.WaitExit(kWholeRun), 0) << first.session().StandardOutput();
  EXPECT_EQ(first.StandardErrorBesideUnsetPorts(), "");
  EXPECT_TRUE(first.ModemGotBothImages(1));
  EXPECT_TRUE(second.ModemGotBothImages(1));
  EXPECT_EQ(first.WorkFiles(), kUsersFiles);
  ExpectUsersFiles(first.work_dir());
}

// A run killed outright leaves its folder; the next run that makes its own
// clears it, says so, and leaves the user's files be.
TEST(EndToEndWorkFolder, AKilledRunsFolderIsRemovedAndNamedByTheNextRun) {
  UpgradeFixture killed(SlowUpload());
  ASSERT_TRUE(killed.ready());
  PutUsersFiles(killed.work_dir());
  StartUnattended(killed);
  ASSERT_TRUE(WaitForFlashUpload(killed));
  killed.session().Kill(SIGKILL);
  EXPECT_EQ(killed.WaitExit(), 128 + SIGKILL);
  const std::vector<std::string> left = RunFolders(killed);
  ASSERT_EQ(left.size(), 1u);
  const std::string folder = killed.work_dir() + "/" + left[0];
  EXPECT_TRUE(std::filesystem::exists(folder + "/tmp.001"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/tmp.002"));

  UpgradeFixture next;
  ASSERT_TRUE(next.ready());
  next.AddModem(1);
  next.Start(InFolder(killed.work_dir()));
  ASSERT_TRUE(next.AcceptUpload());
  ASSERT_TRUE(next.WaitForRow(1, kSuccessLine, kWholeRun));
  EXPECT_EQ(next.WaitExit(), 0);
  EXPECT_EQ(next.StandardErrorBesideUnsetPorts(),
            "kavro-upgrade: removed ./" + left[0] + ", left behind by an earlier run\n");
  EXPECT_EQ(killed.WorkFiles(), kUsersFiles);
  ExpectUsersFiles(killed.work_dir());
  EXPECT_TRUE(next.ReceivedFlash(1) == next.flash());
}

// Folders with the name of a run's folder that are not plainly a dead run's
// (the user's, of another mode, without the run's mark) lose nothing: the
// run names each on standard error and why it left it.
TEST(EndToEndWorkFolder, TheUsersFoldersOfARunFoldersNameStayWhole) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  namespace fs = std::filesystem;
  const std::string work = fx.work_dir();
  const struct {
    const char* folder;
    fs::perms mode;
    std::vector<std::string> files;
    const char* why;
  } kFolders[] = {
      {"kavro-upgrade.backup",
       fs::perms(0755),
       {"tmp.001", "tmp.002", "notes.txt"},
       "its mode is 0755, not the 0700 of a run's folder"},
      {"kavro-upgrade.ABCDEF",
       fs::perms(0755),
       {"tmp.001"},
       "its mode is 0755, not the 0700 of a run's folder"},
      {"kavro-upgrade.Mine00",
       fs::perms(0700),
       {"tmp.001", "tmp.002"},
       "it holds no mark of a run of this program"},
  };
  for (const auto& f : kFolders) {
    fs::create_directory(work + "/" + f.folder);
    for (const std::string& file : f.files) {
      ASSERT_TRUE(WriteFileBytes(work + "/" + f.folder + "/" + file, std::string("mine ") + file));
    }
    fs::permissions(work + "/" + f.folder, f.mode);
  }
  StartUnattended(fx);
  EXPECT_EQ(fx.WaitExit(kWholeRun), 0) << fx.session().StandardOutput();
  const std::string said = fx.StandardErrorBesideUnsetPorts();
  for (const auto& f : kFolders) {
    SCOPED_TRACE(f.folder);
    EXPECT_EQ(LinesWith(said, f.folder),
              std::vector<std::string>{std::string("kavro-upgrade: left ./") + f.folder +
                                       " as it is: " + f.why});
    EXPECT_EQ(fs::status(work + "/" + f.folder).permissions(), f.mode);
    for (const std::string& file : f.files) {
      EXPECT_EQ(ReadFileBytes(work + "/" + f.folder + "/" + file), std::string("mine ") + file)
          << file;
    }
  }
  EXPECT_THAT(said, Not(HasSubstr("removed")));
  EXPECT_TRUE(fx.ReceivedFlash(1) == fx.flash());
}

// Runs started together in one folder: none sweeps another's folder, each
// makes its own and each modem gets its own run's firmware.
TEST(EndToEndWorkFolder, RunsStartedTogetherInOneFolderAllComplete) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<UpgradeFixture>> runs;
  for (int i = 0; i < kRuns; ++i) {
    FirmwareShape shape;
    shape.seed = static_cast<uint64_t>(i + 1);
    runs.push_back(std::make_unique<UpgradeFixture>(shape));
    ASSERT_TRUE(runs.back()->ready());
    runs.back()->AddModem(1, {"--pace"});
  }
  const std::string work = runs[0]->work_dir();
  for (auto& run : runs) {
    RunOptions options = InFolder(work);
    options.standard_input = "yy\ry";
    options.capture_standard_output = true;
    run->Start(options);
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    UpgradeFixture& run = *runs[static_cast<size_t>(i)];
    EXPECT_EQ(run.WaitExit(kWholeRun), 0) << run.session().StandardError();
    EXPECT_THAT(run.session().StandardError(), Not(HasSubstr("removed")));
    EXPECT_TRUE(run.ModemGotBothImages(1));
  }
  EXPECT_THAT(runs[0]->WorkFiles(), IsEmpty());
}

// The working folder removed (rm -rf) while the images go out: the
// transfers read the files the extraction wrote and still holds open, so
// the upload goes on and the modem gets both images whole.
TEST(EndToEndWorkFolder, TheRunFolderRemovedDuringTheUploadCostsNoImage) {
  for (const char* screen : {"Uploading flash loader", "4 Uploading flash code"}) {
    SCOPED_TRACE(screen);
    UpgradeFixture fx(SlowUpload());
    ASSERT_TRUE(fx.ready());
    StartUnattended(fx);
    TerminalSession& run = fx.session();
    ASSERT_TRUE(run.WaitFor([&] { return run.StandardOutput().find(screen) != std::string::npos; },
                            std::chrono::seconds(30)));
    const std::vector<std::string> folders = RunFolders(fx);
    ASSERT_EQ(folders.size(), 1u);
    std::filesystem::remove_all(fx.work_dir() + "/" + folders[0]);
    EXPECT_EQ(fx.WaitExit(kWholeRun), 0) << run.StandardError();
    EXPECT_THAT(run.StandardOutput(), HasSubstr(std::string(kSuccessLine)));
    EXPECT_EQ(fx.StandardErrorBesideUnsetPorts(), "");
    EXPECT_TRUE(fx.ModemGotBothImages(1));
    EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  }
}

}  // namespace
}  // namespace kavro
