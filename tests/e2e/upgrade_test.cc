// The whole upgrade with the real programs: the packed utility in a terminal,
// the simulated modem on a pseudo-terminal, the screens read back as the user
// sees them and the images compared with what the modem received.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/golden.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The screen that holds |text| on |row|; the failure lists the screens.
const std::vector<std::string>* FindScreen(const std::vector<std::vector<std::string>>& screens,
                                           int row, const std::string& text) {
  for (const auto& screen : screens) {
    if (screen[static_cast<size_t>(row - 1)] == text) return &screen;
  }
  std::string all;
  for (const auto& screen : screens) {
    all += "---\n";
    for (const std::string& line : screen) all += line + "\n";
  }
  ADD_FAILURE() << "no screen with \"" << text << "\" on row " << row << "; the screens:\n" << all;
  return nullptr;
}

// srec_info reads the image without complaint.
void ExpectReadableSrecord(const std::string& path, const std::string& bytes) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(WriteFileBytes(path, SingleCarriageReturns(bytes)));
  std::string output;
  EXPECT_EQ(RunProgram({"/usr/bin/srec_info", path}, &output), 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("Data:")) << output;
}

// Another program can take the device as its own once the utility is gone.
void ExpectPortFree(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "open(" << device << "): " << std::strerror(errno);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0)
      << "flock(" << device << "): " << std::strerror(errno);
  // Root opens an exclusive terminal all the same; anyone else would not.
  int exclusive = -1;
  ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
  EXPECT_EQ(exclusive, 0) << device << " is still reserved for one user";
  ::close(fd);
}

// Every screen of a whole upgrade as the user sees it, from the banner to the
// success line alone on the last, as the golden file holds them. The images'
// sizes stand there as {loader bytes} and {flash bytes}, so that any shape
// of the images shows the same screens.
void CheckUpgradeScreens(UpgradeFixture& fx, size_t loader_size, size_t flash_size) {
  const std::string loader_count = std::to_string(loader_size);
  const std::string flash_count = std::to_string(flash_size);
  // A whole number in |row| that is one of the sizes becomes its name.
  auto named = [&](const std::string& row) {
    std::string out;
    for (size_t at = 0; at < row.size();) {
      if (std::isdigit(static_cast<unsigned char>(row[at])) == 0) {
        out += row[at++];
        continue;
      }
      size_t end = at;
      while (end < row.size() && std::isdigit(static_cast<unsigned char>(row[end])) != 0) ++end;
      const std::string number = row.substr(at, end - at);
      out += number == loader_count  ? "{loader bytes}"
             : number == flash_count ? "{flash bytes}"
                                     : number;
      at = end;
    }
    return out;
  };
  std::string text;
  int n = 0;
  for (std::vector<std::string> screen : fx.Screens()) {
    while (!screen.empty() && screen.back().empty()) screen.pop_back();
    text += "=== screen " + std::to_string(++n) + "\n";
    for (const std::string& row : screen) text += named(row) + "\n";
  }
  EXPECT_TRUE(MatchesGolden("upgrade_screens.txt", text));
  // The success line stands alone on the last screen.
  EXPECT_EQ(fx.Screen(), std::string(kSuccessLine));
}

TEST(EndToEndUpgrade, WholeUpgradeShowsEveryStageAndDeliversTheImages) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  // The user's own files of the names the temporary files once had stay
  // untouched: the run works in a folder of its own.
  const std::vector<std::string> kUsersFiles = {"TMP.001", "tmp.001", "tmp.002"};
  for (const std::string& name : kUsersFiles) {
    ASSERT_TRUE(WriteFileBytes(fx.work_dir() + "/" + name, "the user's " + name));
  }
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(60)));
  EXPECT_EQ(fx.WaitExit(), 0);
  EXPECT_EQ(fx.WorkFiles(), kUsersFiles);
  for (const std::string& name : kUsersFiles) {
    EXPECT_EQ(ReadFileBytes(fx.work_dir() + "/" + name), "the user's " + name);
  }
  EXPECT_TRUE(fx.LeftNothingBehind());
  ExpectPortFree(fx.port(1));

  CheckUpgradeScreens(fx, fx.loader().size(), fx.flash().size());
  // The four blanks behind the remaining count wipe digits of a longer one.
  EXPECT_THAT(fx.session().Output(), ::testing::HasSubstr("Bytes remaining: 0    "));
  // Standard error stays empty: the ports set to none are none of its
  // business.
  EXPECT_EQ(fx.StandardErrorBesideUnsetPorts(), "");
  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_EQ(summary.loader_bytes, fx.loader().size());
  EXPECT_EQ(summary.flash_bytes, fx.flash().size());
  EXPECT_EQ(summary.bad_records, 0u);
  EXPECT_TRUE(fx.ModemGotBothImages(1));
  ExpectReadableSrecord(fx.work_dir() + "/../loader-check.srec", fx.ReceivedLoader(1));
  ExpectReadableSrecord(fx.work_dir() + "/../flash-check.srec", fx.ReceivedFlash(1));
  EXPECT_THAT(summary.commands, ElementsAre("ATZ", "at", "ATI3", "AT**", "ATZ", "ATI2", "ATI3"));
}

// The delivered image sizes over a line paced at its real 38400 bit/s. The
// figures are printed, never judged: the machine's load is not the
// program's fault.
TEST(EndToEndUpgrade, DeliveredSizeAtTheRealLinePace) {
  UpgradeFixture fx({.delivered = true});
  ASSERT_TRUE(fx.ready());
  ASSERT_EQ(fx.loader().size(), 9344u);
  ASSERT_EQ(fx.flash().size(), 390870u);
  fx.AddModem(1, {"--pace"});
  const auto start = std::chrono::steady_clock::now();
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(280)));
  EXPECT_EQ(fx.WaitExit(), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  CheckUpgradeScreens(fx, fx.loader().size(), fx.flash().size());

  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_TRUE(fx.ModemGotBothImages(1));
  EXPECT_EQ(summary.bad_records, 0u);
  const double line_seconds =
      static_cast<double>(fx.loader().size() + fx.flash().size()) * 10 / 38400;
  std::printf(
      "delivered size: %zu + %zu bytes; whole run %.1f s, transfers %.1f s, line minimum %.1f s,"
      " line idle %.1f s\n",
      fx.loader().size(), fx.flash().size(), seconds,
      static_cast<double>(summary.transfer_ms) / 1000, line_seconds,
      static_cast<double>(summary.idle_ms) / 1000);
}

// The ROM check after the upload: a 336 package wants "OK" twice, a 560
// package takes one.
struct RomCase {
  const char* name;
  const char* description;
  std::vector<std::string> modem_flags;
  int status;
};

void PrintTo(const RomCase& c, std::ostream* out) { *out << c.name; }

class EndToEndRomCheck : public ::testing::TestWithParam<RomCase> {};

TEST_P(EndToEndRomCheck, ConfirmsOrFailsTheUpload) {
  const RomCase& c = GetParam();
  UpgradeFixture fx({.description = c.description});
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, c.modem_flags);
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  const char* last_line =
      c.status == 0 ? kSuccessLine.data() : "Checksum fail in Modem. Turn off Modem and try again.";
  ASSERT_TRUE(fx.WaitForRow(1, last_line, std::chrono::seconds(90)));
  EXPECT_EQ(fx.WaitExit(), c.status);
  EXPECT_EQ(fx.Screen(), last_line);
  // The check came after a restart that answered.
  FindScreen(fx.Screens(), 1, "New modem firmware succesfully uploaded to modem");
  EXPECT_THAT(fx.WorkFiles(), ::testing::Not(::testing::Contains("tmp.001")));
  EXPECT_THAT(fx.WorkFiles(), ::testing::Not(::testing::Contains("tmp.002")));
  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_TRUE(fx.ModemGotBothImages(1));
  // A confirmed check asks once; a failed one asks three times.
  const auto asked = std::count(summary.commands.begin(), summary.commands.end(), "ATI2");
  EXPECT_EQ(asked, c.status == 0 ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Models, EndToEndRomCheck,
    ::testing::Values(
        RomCase{"Model336TwoOk", kModel336Description, {"--model", "KAVRO vimbra 336 Voice"}, 0},
        RomCase{"Model560OneOk", kModel560Description, {}, 0},
        // A modem that names itself only "Voice" passes the model check of
        // the 336 package but confirms with one "OK": not enough for it.
        RomCase{"Model336OneOkIsNotEnough", kModel336Description, {"--model", "Voice"}, 11},
        RomCase{"Model560RomFail", kModel560Description, {"--rom-fail"}, 11}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// Firmware files kept from before this program hold their S-record text in
// the forms of their day. The integrity check takes them, still checking
// every record, and the modem gets them byte for byte as stored.
struct StoredCase {
  const char* name;
  StoredForm form;
};

void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.name; }

class EndToEndStoredText : public ::testing::TestWithParam<StoredCase> {};

TEST_P(EndToEndStoredText, IsCheckedAndSentAsStored) {
  FirmwareShape shape;
  shape.loader_records = 12;
  shape.flash_records = 60;
  shape.stored = GetParam().form;
  UpgradeFixture fx(shape);
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(60)));
  EXPECT_EQ(fx.ExpectCompleteUpload(fx.WaitExit()).bad_records, 0u);
  EXPECT_EQ(fx.StandardErrorBesideUnsetPorts(), "");
  EXPECT_TRUE(fx.LeftNothingBehind());
}

INSTANTIATE_TEST_SUITE_P(Forms, EndToEndStoredText,
                         ::testing::Values(StoredCase{"LowerCaseHex", {.lower_case = true}},
                                           StoredCase{"LineFeedsAlone", {.line_end = "\n"}},
                                           StoredCase{"CarriageReturnsAlone", {.line_end = "\r"}},
                                           StoredCase{
                                               "BlankLinesAndTrailingBlanks",
                                               {.trailing_blanks = true, .blank_lines = true}},
                                           StoredCase{"ClosingCtrlZ", {.end_of_file = true}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kavro
