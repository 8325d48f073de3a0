// Every way a run can end short of a finished upgrade, with the real
// programs: the utility in a terminal, the modem played by the simulator with
// one fault each. Each row checks the exit status, the message and the row it
// stands on, that the run ended within the time its wait allows, and that it
// left nothing behind: no temporary file, the terminal as it was, the port
// free for the next program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// How far the run gets before it is left to end by itself.
enum class Drive {
  kNothing,        // no key: the run ends before the first question
  kFirstNo,        // "n" at the first proceed question
  kPlanNo,         // "Y", then "N" at the plan's question
  kSearch,         // both questions answered, Enter: the automatic search
  kManualCom1,     // both questions answered, "S" and "1"
  kManualCom3,     // the same with "3", a COM port without a device
  kDeclineUpload,  // the search, then "n" at the upload question
  kAcceptUpload,   // the search, then "Y" at the upload question
};

// What the program file carries.
enum class Package {
  k560,
  k336,
  kBadMarker,     // a marker byte of 2
  kBare,          // nothing appended
  kCutHeader,     // the file ends inside the header
  kCutLoader,     // the file ends inside the flash loader
  kCutFlash,      // the file ends inside the flash code
  kDamagedFlash,  // one hex digit of the flash code's first record changed
};

struct FailureRow {
  const char* name;
  Package package;
  std::vector<std::string> modem_flags;  // the modem on COM 1
  Drive drive;
  int status;
  int row;                          // where the message stands (0: no message)
  const char* message;              // the row ends with it
  int bound_s;                      // the longest the run may take after the last key
  bool port_held = false;           // another program holds COM 1 locked
  const char* standard_error = "";  // a line of standard error holds it
  bool download_begins = true;      // false: "AT**" is never sent
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

// The small images go out in a few seconds at 38400 bit/s.
constexpr int kTransferS = 5;

const FailureRow kRows[] = {
    {"FirstQuestionNo", Package::k560, {}, Drive::kFirstNo, 2, 0, "", 1},
    {"PlanQuestionNo", Package::k560, {}, Drive::kPlanNo, 2, 0, "", 1},
    {"BadMarker", Package::kBadMarker, {}, Drive::kNothing, 1, 1, "Checksum fail in firmware.", 1},
    {"BareProgram", Package::kBare, {}, Drive::kNothing, 100, 0, "", 1, false, "(I/O failure 100)"},
    {"HeaderCut",
     Package::kCutHeader,
     {},
     Drive::kNothing,
     100,
     0,
     "",
     1,
     false,
     "(I/O failure 100)"},
    {"NoModem",
     Package::k560,
     {"--no-answer"},
     Drive::kSearch,
     3,
     7,
     "There was not found a modem.",
     4},
    {"NoModemOnPortChosenByHand",
     Package::k560,
     {"--no-answer"},
     Drive::kManualCom1,
     3,
     14,
     "There was not found a modem.",
     4},
    {"PortChosenByHandWithoutDevice",
     Package::k560,
     {},
     Drive::kManualCom3,
     13,
     13,
     "Unexpected error on COM3",
     1,
     false,
     "no device is set for it (KAVRO_COM3)"},
    // Chosen by hand: the search would pass a locked port over.
    {"PortHeldByAnotherProgram",
     Package::k560,
     {},
     Drive::kManualCom1,
     13,
     13,
     "Unexpected error on COM1",
     1,
     true,
     ") has it open"},
    {"Model336NoProbeAnswer",
     Package::k336,
     {"--model", "KAVRO vimbra 336 Voice", "--mute-after", "1"},
     Drive::kSearch,
     12,
     7,
     "Com port fail.",
     18},
    {"Model560NoProbeAnswer",
     Package::k560,
     {"--mute-after", "1"},
     Drive::kSearch,
     12,
     7,
     "Com port fail.",
     9},
    {"NoIdentification",
     Package::k560,
     {"--mute-after", "2"},
     Drive::kSearch,
     4,
     9,
     "The modem does not match this upgrade.",
     3},
    {"ModelMismatch",
     Package::k560,
     {"--model", "KAVRO vimbra 336 Voice"},
     Drive::kSearch,
     4,
     9,
     "The modem does not match this upgrade.",
     3},
    // Every description holds a "V": a device that answers its version alone
    // must not pass for the package's model.
    {"ModemNamesNoModel",
     Package::k560,
     {"--model", ""},
     Drive::kSearch,
     4,
     9,
     "The modem does not match this upgrade.",
     3,
     false,
     "",
     false},
    {"UploadDeclined",
     Package::k560,
     {},
     Drive::kDeclineUpload,
     5,
     12,
     "There was not selected any firmware.",
     1},
    {"SameVersion",
     Package::k560,
     {"--version", "1.20"},
     Drive::kSearch,
     6,
     9,
     "The Modem is already upgraded.",
     3},
    {"LoaderCutShort",
     Package::kCutLoader,
     {},
     Drive::kAcceptUpload,
     1,
     2,
     "Checksum fail in firmware.",
     1,
     false,
     "",
     false},
    {"FlashCodeCutShort",
     Package::kCutFlash,
     {},
     Drive::kAcceptUpload,
     1,
     2,
     "Checksum fail in firmware.",
     1,
     false,
     "",
     false},
    {"FlashCodeDamaged",
     Package::kDamagedFlash,
     {},
     Drive::kAcceptUpload,
     1,
     2,
     "Checksum fail in firmware.",
     1,
     false,
     "is damaged",
     false},
    {"NoDownloadInitiated",
     Package::k560,
     {"--no-download-initiated"},
     Drive::kAcceptUpload,
     8,
     6,
     "Upload failed. Turn off Modem and try again.",
     2},
    {"NoFlashCodeRequest",
     Package::k560,
     {"--no-flash-code-request"},
     Drive::kAcceptUpload,
     8,
     24,
     "Upload failed. Turn off Modem and try again.",
     kTransferS + 1 + 2},
    {"NoRestartAnnouncement",
     Package::k560,
     {"--no-mmed"},
     Drive::kAcceptUpload,
     0,
     1,
     "Firmware upload to Modem completed succesfully",
     kTransferS + 10 + 4 + 5 + 3},
    // The restart line stands on the bottom row, so the message's line end
    // scrolls the screen by one.
    {"NoRestart",
     Package::k560,
     {"--no-restart"},
     Drive::kAcceptUpload,
     9,
     24,
     "Modem failed to restart. Turn off Modem and try again.",
     kTransferS + 10 + 4 + 6 * 5},
    {"RestartAtThirdTry",
     Package::k560,
     {"--restart-after-tries", "3"},
     Drive::kAcceptUpload,
     0,
     1,
     "Firmware upload to Modem completed succesfully",
     kTransferS + 10 + 4 + 3 * 5 + 3},
    {"RomCheckFails",
     Package::k560,
     {"--rom-fail"},
     Drive::kAcceptUpload,
     11,
     1,
     "Checksum fail in Modem. Turn off Modem and try again.",
     kTransferS + 4 + 5 + 3 * 3},
    // The modem holds CTS low: the transfer gives up after 1092 ticks.
    {"ModemStopsReading",
     Package::k560,
     {"--stop-reading-at", "2000"},
     Drive::kAcceptUpload,
     8,
     24,
     "Upload failed. Turn off Modem and try again.",
     kTransferS + 60 + 1},
    {"ModemHangsUp",
     Package::k560,
     {"--hangup-at", "2000"},
     Drive::kAcceptUpload,
     8,
     24,
     "Upload failed. Turn off Modem and try again.",
     kTransferS + 1,
     false,
     "lost the line to the modem"},
    // Once the modem has been found, a line that goes ends the run at once:
    // no wait is left to run out on it and give a verdict about the modem.
    {"ModemHangsUpInTheSpeedProbe",
     Package::k560,
     {"--hangup-on", "at"},
     Drive::kSearch,
     13,
     7,
     "Unexpected error on COM1",
     1,
     false,
     "lost the line to the modem",
     false},
    {"ModemHangsUpAtIdentification",
     Package::k560,
     {"--hangup-on", "ATI3"},
     Drive::kSearch,
     13,
     8,
     "Unexpected error on COM1",
     1,
     false,
     "lost the line to the modem",
     false},
    {"ModemHangsUpWhileRestarting",
     Package::k560,
     {"--hangup-on", "ATZ:2"},
     Drive::kAcceptUpload,
     13,
     24,
     "Unexpected error on COM1",
     kTransferS + 4 + 4 + 1,
     false,
     "lost the line to the modem"},
    {"ModemHangsUpAtTheRomCheck",
     Package::k560,
     {"--hangup-on", "ATI2"},
     Drive::kAcceptUpload,
     13,
     1,
     "Unexpected error on COM1",
     kTransferS + 4 + 4 + 1,
     false,
     "lost the line to the modem"},
};

// Where the package begins in the packed program file.
int64_t ImageEnd(const UpgradeFixture& fx) {
  auto size = static_cast<int64_t>(std::filesystem::file_size(fx.program()));
  return size - 48 - static_cast<int64_t>(fx.loader().size() + fx.flash().size());
}

::testing::AssertionResult Shape(UpgradeFixture& fx, Package package) {
  namespace fs = std::filesystem;
  const int64_t image_end = ImageEnd(fx);
  std::error_code error;
  switch (package) {
    case Package::k560:
    case Package::k336:
      return ::testing::AssertionSuccess();
    case Package::kBadMarker: {
      int fd = ::open(fx.program().c_str(), O_WRONLY | O_CLOEXEC);
      char marker = 2;
      bool written = fd >= 0 && ::pwrite(fd, &marker, 1, image_end + 39) == 1;
      if (fd >= 0) ::close(fd);
      if (!written) return ::testing::AssertionFailure() << "cannot write the marker";
      return ::testing::AssertionSuccess();
    }
    case Package::kDamagedFlash: {
      const int64_t at = image_end + 48 + static_cast<int64_t>(fx.loader().size()) + 20;
      int fd = ::open(fx.program().c_str(), O_RDWR | O_CLOEXEC);
      char digit = 0;
      bool changed = fd >= 0 && ::pread(fd, &digit, 1, at) == 1;
      digit = digit == '0' ? '1' : '0';
      changed = changed && ::pwrite(fd, &digit, 1, at) == 1;
      if (fd >= 0) ::close(fd);
      if (!changed) return ::testing::AssertionFailure() << "cannot change the flash code";
      return ::testing::AssertionSuccess();
    }
    case Package::kBare:
      fs::copy_file(UpgradeProgram(), fx.program(), fs::copy_options::overwrite_existing, error);
      break;
    case Package::kCutHeader:
      fs::resize_file(fx.program(), static_cast<uintmax_t>(image_end + 20), error);
      break;
    case Package::kCutLoader:
      fs::resize_file(fx.program(), static_cast<uintmax_t>(image_end + 48) + fx.loader().size() / 2,
                      error);
      break;
    case Package::kCutFlash:
      fs::resize_file(fx.program(), fs::file_size(fx.program()) - fx.flash().size() / 2, error);
      break;
  }
  if (error) return ::testing::AssertionFailure() << fx.program() << ": " << error.message();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DriveTo(UpgradeFixture& fx, Drive drive) {
  switch (drive) {
    case Drive::kNothing:
      return ::testing::AssertionSuccess();
    case Drive::kFirstNo: {
      auto asked = fx.WaitForRow(14, kProceedQuestion);
      if (asked) fx.Type("n");
      return asked;
    }
    case Drive::kPlanNo: {
      auto asked = fx.WaitForRow(14, kProceedQuestion);
      if (!asked) return asked;
      fx.Type("Y");
      asked = fx.WaitForRow(7, kProceedQuestion);
      if (asked) fx.Type("N");
      return asked;
    }
    case Drive::kSearch:
      return fx.PassOpeningQuestions("\r");
    case Drive::kManualCom1:
    case Drive::kManualCom3: {
      auto asked = fx.PassOpeningQuestions("S");
      if (asked) asked = fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?");
      if (asked) fx.Type(drive == Drive::kManualCom1 ? "1" : "3");
      return asked;
    }
    case Drive::kDeclineUpload: {
      auto asked = fx.PassOpeningQuestions("\r");
      if (asked) asked = fx.WaitForText(kUploadQuestion);
      if (asked) fx.Type("n");
      return asked;
    }
    case Drive::kAcceptUpload:
      return fx.AcceptUpload("\r");
  }
  return ::testing::AssertionFailure() << "no such drive";
}

class FailureMatrix : public ::testing::TestWithParam<FailureRow> {};

TEST_P(FailureMatrix, EndsAsItShouldAndLeavesNothingBehind) {
  const FailureRow& row = GetParam();
  FirmwareShape shape;
  if (row.package == Package::k336) shape.description = kModel336Description;
  UpgradeFixture fx(shape);
  ASSERT_TRUE(fx.ready());
  ASSERT_TRUE(Shape(fx, row.package));
  fx.AddModem(1, row.modem_flags);
  int holder = -1;
  if (row.port_held) {
    holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  }
  fx.Start();
  ASSERT_TRUE(DriveTo(fx, row.drive));

  std::optional<int> status = fx.WaitExit(std::chrono::seconds(row.bound_s + 10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, row.status);
  if (row.row == 0) {
    for (const std::string& message : OutcomeMessages())
      EXPECT_THAT(fx.Screen(), Not(HasSubstr(message)));
  } else {
    EXPECT_THAT(fx.Row(row.row), EndsWith(row.message)) << fx.Screen();
    // Nothing follows the message.
    for (int below = row.row + 1; below <= 25; ++below) EXPECT_EQ(fx.Row(below), "") << below;
  }
  if (*row.standard_error != '\0') {
    EXPECT_THAT(fx.session().StandardError(), HasSubstr(row.standard_error));
  }
  if (row.port_held) {
    // The reason names the device; only the other program's lock is left.
    EXPECT_THAT(fx.session().StandardError(), HasSubstr(fx.port(1)));
    ::close(holder);
  }
  EXPECT_TRUE(fx.LeftNothingBehind());
  if (!row.download_begins) {
    ModemSimSummary summary = fx.StopModem(1);
    EXPECT_THAT(summary.commands, Not(Contains("AT**")));
    EXPECT_EQ(summary.loader_bytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, FailureMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kavro
