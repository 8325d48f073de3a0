/*
 * Runs the upgrade's opening dialogue on a fake platform, from reading the package to the user's
 * answers. Each test queues its keys first, then Run stores a made-up program file at the package
 * path and gives back the status the run ended with. Screens that a later step would clear are
 * caught in the console's before_read hook, which fires ahead of each key read. The runs end at a
 * refused question or at a bad package, so no upload is reached.
 */
#include "sequence/upgrade_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_platform.h"
#include "status/status.h"

namespace kavro {
namespace {

const std::string kDelivered = "KAVRO vimbra 560 Voice V1.20,";

// A program file with a DOS header (BLP 80, PC 90: the image ends at 45648)
// and a package of two tiny images behind it.
std::string ProgramFile(const std::string& description, int marker = 1) {
  // 89 full pages of 512 bytes and 80 bytes of the last make 45648. The high bytes of both header
  // words stay zero.
  std::string file(45648, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  file[2] = 80;
  file[4] = 90;
  std::string header = description;
  // Pads or cuts the description to 39 bytes. With the marker and two sizes of 4 bytes the header
  // is 48 bytes long.
  header.resize(39, '\0');
  header += static_cast<char>(marker);
  // An S7 end record with address 0; its checksum FA is the complement of the count 05. The
  // additional \r makes this image 17 bytes against 16, so the two sizes differ.
  const std::string loader = "S70500000000FA\r\r\n";
  const std::string flash = "S70500000000FA\r\n";
  // Sizes go high byte first, loader before flash: 0 0 0 17, then 0 0 0 16. Only the low two bytes
  // are filled, enough for images below 64 KB.
  for (size_t size : {loader.size(), flash.size()}) {
    header += '\0';
    header += '\0';
    header += static_cast<char>(size >> 8);
    header += static_cast<char>(size & 0xFF);
  }
  return file + header + loader + flash;
}

class UpgradeDriverTest : public ::testing::Test {
 protected:
  // Keys have to be typed before this call, since it returns only once the run has ended.
  std::optional<int> Run(const std::string& program_file) {
    f.files.files[f.upgrade.PackagePath] = program_file;
    return f.RunToEnd([&] { UpgradeDriver(f.platform, f.upgrade, f.images); });
  }

  FakePlatform f;
};

TEST_F(UpgradeDriverTest, FirstScreenShowsTheTargetAndAsksToProceed) {
  std::string first_screen;
  int cursor_row = 0;
  f.console.before_read = [&] {
    if (first_screen.empty()) {
      first_screen = f.console.Screen();
      cursor_row = f.console.row();
    }
  };
  f.console.Type("n");
  EXPECT_EQ(Run(ProgramFile(kDelivered)), kOutcomeRefused);

  EXPECT_EQ(first_screen,
            "KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM\n"
            "Program date 04-02-1997.\n"
            "\n"
            "\n"
            "This upgrade is designed for :  KAVRO vimbra 560 Voice\n"
            "\n"
            "Modem firmware version 1.20\n"
            "\n"
            "In order to upgrade your modem successfully it is very important that you :\n"
            "\n"
            "1. Close all other programs.\n"
            "2. Make sure the modem is turned ON\n"
            "\n"
            "Do you wish to proceed ? (Y/N)");
  // The question is on row 14, and the cursor waits on the row below it.
  EXPECT_EQ(cursor_row, 15);
  // The model keeps its closing blank at columns 33 to 55; the version stands
  // at columns 24 to 27.
  EXPECT_EQ(f.console.At(33, 5, 23), "KAVRO vimbra 560 Voice ");
  EXPECT_EQ(f.console.At(24, 7, 4), "1.20");
}

TEST_F(UpgradeDriverTest, IgnoresOtherKeysWithoutOutputAndShowsThePlan) {
  std::string transcript_at_first_read;
  std::string plan_screen;
  int reads = 0;
  // Six keys are read. Reads 2 to 5 each follow an ignored key, the Up key counting as two, so the
  // transcript must not have grown. Read 5 takes the y, and read 6 finds the plan on the screen.
  f.console.before_read = [&] {
    ++reads;
    if (reads == 1) transcript_at_first_read = f.console.transcript;
    // Keys other than Y and N leave the screen as it was.
    if (reads > 1 && reads <= 5) {
      EXPECT_EQ(f.console.transcript, transcript_at_first_read);
    }
    if (reads == 6) plan_screen = f.console.Screen();
  };
  f.console.Type("x\r");
  f.console.TypeKey(kKeyExtended);
  f.console.TypeKey(72);  // the Up key
  f.console.Type("yN");
  EXPECT_EQ(Run(ProgramFile(kDelivered)), kOutcomeRefused);
  EXPECT_EQ(plan_screen,
            "The upgrade procedure will consist of the following steps :\n"
            "1. Identifying the COM port on witch your Modem is attached.\n"
            "2. Check Modem firmware integrity.\n"
            "3. Upload Modem firmware.\n"
            "4. Check if upload checksum is correct.\n"
            "\n"
            "Do you wish to proceed ? (Y/N)");
  EXPECT_EQ(f.console.row(), 8);
  // A refusal at the plan comes before any serial line is opened.
  for (const FakeLine& line : f.serial.lines) EXPECT_TRUE(line.opens.empty());
}

TEST_F(UpgradeDriverTest, NoAtTheFirstQuestionTouchesNoFile) {
  // The user's own files of the old temporary names stay as they are.
  f.files.files["./tmp.001"] = "mine";
  f.files.files["./tmp.002"] = "mine";
  f.console.Type("n");
  EXPECT_EQ(Run(ProgramFile(kDelivered)), kOutcomeRefused);
  EXPECT_EQ(f.files.files["./tmp.001"], "mine");
  EXPECT_EQ(f.files.files["./tmp.002"], "mine");
  EXPECT_TRUE(f.files.folders.empty());
  EXPECT_EQ(f.files.open_files, 0);
  // Row 15 is where the cursor waited, so the answer was not echoed there.
  EXPECT_EQ(f.console.Row(15), "");
  EXPECT_FALSE(f.console.break_check);
}

TEST_F(UpgradeDriverTest, DescriptionWithoutPointStillShowsTheScreen) {
  f.console.Type("n");
  // Without a point there is no model or version to show, yet the question keeps its row 14.
  EXPECT_EQ(Run(ProgramFile("KAVRO vimbra 560 Voice V1")), kOutcomeRefused);
  EXPECT_EQ(f.console.Row(5), "This upgrade is designed for :");
  EXPECT_EQ(f.console.Row(14), "Do you wish to proceed ? (Y/N)");
}

TEST_F(UpgradeDriverTest, BadMarkerEndsBeforeTheBanner) {
  // No keys are queued, because the run ends before it asks anything.
  EXPECT_EQ(Run(ProgramFile(kDelivered, 2)), kOutcomeFirmwareChecksum);
  EXPECT_EQ(f.console.Screen(), "Checksum fail in firmware.");
}

}  // namespace
}  // namespace kavro
