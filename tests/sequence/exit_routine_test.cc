#include "sequence/exit_routine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <map>

#include "download/flash_download.h"
#include "fakes/fake_platform.h"
#include "status/status.h"
#include "support/golden.h"

namespace kavro {
namespace {

class ExitRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallExitRoutine(f.platform, f.upgrade, f.images); }

  // Ends the run with |status| and gives the screen's text.
  std::optional<int> End(int status) {
    return f.RunToEnd([&] { f.exits.Terminate(status); });
  }

  FakePlatform f;
};

// The line each status of a run writes at the cursor, for every status of
// the table (COM 3's digit behind 13, SIGTERM for the signals), as the golden
// file holds them: exactly one line, or nothing at all.
TEST_F(ExitRoutineTest, WritesEachOutcomesMessageAtTheCursor) {
  std::string lines;
  int last = -1;
  for (const Status* row : AllStatuses()) {
    if ((row->scopes & kScopeUpgrade) == 0) continue;
    const int status = row->per_signal ? SignalStatus(SIGTERM) : row->number;
    if (status == last) continue;  // a number that two rows share ends one way
    last = status;
    SCOPED_TRACE(status);
    FakePlatform run;
    InstallExitRoutine(run.platform, run.upgrade, run.images);
    run.upgrade.PortDigit = '3';
    run.console.MoveTo(1, 7);
    run.console.Write("before");
    run.console.EndLine();
    EXPECT_EQ(run.RunToEnd([&] { run.exits.Terminate(status); }), status);
    const std::string message = run.console.Row(8);
    EXPECT_EQ(run.console.transcript, "before\n" + message + (message.empty() ? "" : "\n"));
    lines +=
        std::to_string(status) + " " + row->name + (message.empty() ? "" : ": " + message) + "\n";
  }
  EXPECT_TRUE(MatchesGolden("exit_lines.txt", lines));
}

TEST_F(ExitRoutineTest, RemovesBothTemporaryFilesEvenWhenTheFirstCannotGo) {
  f.MakeTempFiles("loader", "flash");
  f.files.faults[kFakeLoaderTempFile].remove_error = EACCES;
  EXPECT_EQ(End(kOutcomeRefused), kOutcomeRefused);
  EXPECT_EQ(f.files.files.count(kFakeLoaderTempFile), 1u);
  EXPECT_EQ(f.files.files.count(kFakeFlashTempFile), 0u);
  // The folder still holds the loader, so it stays for a later run to clear.
  EXPECT_EQ(f.files.folders.count(kFakeRunFolder), 1u);
  EXPECT_EQ(f.console.transcript, "");
}

TEST_F(ExitRoutineTest, RemovesTheRunsFilesAndFolderAndNothingElse) {
  f.MakeTempFiles("loader", "flash");
  // The user's own files of the old names, in the working folder.
  for (const char* name : {"./tmp.001", "./TMP.001", "./tmp.002"}) f.files.files[name] = "mine";
  EXPECT_EQ(End(kOutcomeUploadFailed), kOutcomeUploadFailed);
  EXPECT_EQ(f.files.files,
            (std::map<std::string, std::string>{
                {"./TMP.001", "mine"}, {"./tmp.001", "mine"}, {"./tmp.002", "mine"}}));
  EXPECT_TRUE(f.files.folders.empty());
  EXPECT_TRUE(f.images.folder.path().empty());
}

TEST_F(ExitRoutineTest, PassesOverMissingTemporaryFiles) {
  EXPECT_EQ(End(kOutcomeSuccess), kOutcomeSuccess);
  EXPECT_EQ(f.console.transcript, "");
}

TEST_F(ExitRoutineTest, ClosesTheModemPortOnlyWhenAModemWasFound) {
  for (bool found : {true, false}) {
    SCOPED_TRACE(found);
    FakePlatform run;
    bool closed_by_end_of_program = false;
    // The serial layer's end-of-program step was installed before.
    run.exits.Push([&](int) {
      closed_by_end_of_program = run.serial.open_port(1) != nullptr;
      run.serial.CloseAll();
    });
    InstallExitRoutine(run.platform, run.upgrade, run.images);
    run.upgrade.ModemPort = run.serial.OpenPort(1, 9600);
    run.upgrade.ModemFound = found;
    run.RunToEnd([&] { run.exits.Terminate(kOutcomeNoModem); });
    EXPECT_EQ(run.upgrade.ModemPort == nullptr, found);
    EXPECT_EQ(closed_by_end_of_program, !found);
    EXPECT_EQ(run.serial.lines[1].closes, 1);
  }
}

// However the run ends, the machine may sleep again once the modem's port is
// closed; a run that took no inhibitor gives none back.
TEST_F(ExitRoutineTest, ReleasesTheInhibitorAfterClosingThePort) {
  for (int status :
       {int{kOutcomeSuccess}, int{kOutcomeUploadFailed}, kSignalStatusBase + SIGTERM}) {
    SCOPED_TRACE(status);
    FakePlatform run;
    InstallExitRoutine(run.platform, run.upgrade, run.images);
    run.upgrade.ModemPort = run.serial.OpenPort(0, 38400);
    run.upgrade.ModemFound = true;
    run.holds.awake = true;
    testing::internal::CaptureStderr();
    run.RunToEnd([&] { run.exits.Terminate(status); });
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(run.holds.awake);
    EXPECT_FALSE(run.holds.KeptAwake());
    EXPECT_EQ(run.serial.lines[0].closes, 1);
    EXPECT_EQ(run.holds.calls, (std::vector<std::string>{"release awake"}));
  }
  FakePlatform none;
  InstallExitRoutine(none.platform, none.upgrade, none.images);
  none.RunToEnd([&] { none.exits.Terminate(kOutcomeNoModem); });
  EXPECT_TRUE(none.holds.calls.empty());
}

TEST_F(ExitRoutineTest, RunsOnceAndFirst) {
  std::string order;
  FakePlatform run;
  run.exits.Push([&](int) { order += "serial "; });
  InstallExitRoutine(run.platform, run.upgrade, run.images);
  run.MakeTempFiles("x", "y");
  run.exits.Push(
      [&](int) { order += run.files.files.count(kFakeLoaderTempFile) ? "newer " : "?"; });
  run.RunToEnd([&] { run.exits.Terminate(kOutcomeNoModem); });
  EXPECT_EQ(order, "newer serial ");
  EXPECT_EQ(run.console.transcript, "There was not found a modem.\n");
}

// The modem sits in its download mode without firmware: the run is no
// success, whatever the line says.
TEST_F(ExitRoutineTest, ProtocolFailureReportsItsLineAndEndsAsAFailure) {
  f.MakeTempFiles("loader", "flash");
  EXPECT_EQ(f.RunToEnd([&] {
    ReportProtocolFailure(f.console, f.exits, "Failed to initialize protocol", 8);
  }),
            kOutcomeProtocolFailure);
  EXPECT_EQ(f.console.transcript, "Failed to initialize protocol: 8\n");
  EXPECT_EQ(f.files.files.count(kFakeLoaderTempFile), 0u);
}

}  // namespace
}  // namespace kavro
