/*
 * Checks the last stage of an upgrade, in which the modem has to confirm its ROM and then name the
 * version that was uploaded. The fake line answers "ATI2" for the ROM check and "ATI3" for the
 * version, and RomCheck either returns or ends the run with an outcome. Each case sets the package
 * description, opens the port and marks the upgrade as accepted before the call, since RomCheck
 * sends no command without that mark. The results are read from the outcome, the commands sent,
 * the recorded version and the final screen.
 */
#include "modem/rom_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "modem/modem_port.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

struct RomCase {
  const char* name;
  const char* description;
  std::vector<std::string> answers;  // to the first, second, third "ATI2"
  std::string stale = {};            // waiting in the port before the check
  // No value means that RomCheck returned and the run goes on.
  std::optional<int> outcome;
  int tries;
};

TEST(RomCheck, AcceptsTheConfirmationOfThePackagesModel) {
  const char k560[] = "KAVRO vimbra 560 Voice V1.20,";
  const char k336[] = "KAVRO vimbra 336 Voice V2.10,";
  // The 336 model needs two "OK" within one try, the 560 model one. Three tries with a single "OK"
  // each still fail for the 336, so the count does not carry over from one try to the next.
  const RomCase kCases[] = {
      {.name = "560, first OK",
       .description = k560,
       .answers = {"\r\nOK\r\n"},
       .outcome = std::nullopt,
       .tries = 1},
      {.name = "560, OK after other text",
       .description = k560,
       .answers = {"ATI2\r\r\nROM 4F2A\r\nOK\r\n"},
       .outcome = std::nullopt,
       .tries = 1},
      {.name = "336, one OK a try",
       .description = k336,
       .answers = {"OK\r\n", "OK\r\n", "OK\r\n"},
       .outcome = kOutcomeModemChecksum,
       .tries = 3},
      {.name = "336, two OK on two lines",
       .description = k336,
       .answers = {"OK\r\nOK\r\n"},
       .outcome = std::nullopt,
       .tries = 1},
      {.name = "336, confirmed at the third try",
       .description = k336,
       .answers = {"", "ERROR\r\n", "OK\r\nOK\r\n"},
       .outcome = std::nullopt,
       .tries = 3},
      {.name = "560, lower case",
       .description = k560,
       .answers = {"okok", "okok", "okok"},
       .outcome = kOutcomeModemChecksum,
       .tries = 3},
      {.name = "560, leftovers before the check do not count",
       .description = k560,
       .answers = {},
       .stale = "OK\r\nOK\r\n",
       .outcome = kOutcomeModemChecksum,
       .tries = 3},
  };
  for (const RomCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fp;
    Upgrade& u = fp.upgrade;
    InstallExitRoutine(fp.platform, u, fp.images);
    u.Package.PackageDescription = c.description;
    OpenModemPort(fp.serial, fp.exits, u, 38400);
    u.ModemFound = true;
    u.UpgradeAccepted = true;
    std::vector<double> sent_at;
    fp.serial.lines[0].on_command = [&](FakePort& port, const std::string& command) {
      if (command == "ATI3") {
        // The first 28 characters are the description without its comma, so the version check that
        // follows a confirmed ROM succeeds.
        port.Deliver(std::string(c.description, 28) + "\r\nOK\r\n", 80);
        return;
      }
      // A failed ASSERT in a lambda leaves only the lambda, not the test.
      ASSERT_EQ(command, "ATI2");
      // Taken before the push, so the first try has index 0. Tries beyond the listed answers get
      // silence.
      size_t try_index = sent_at.size();
      sent_at.push_back(fp.clock.seconds());
      if (try_index < c.answers.size()) port.Deliver(c.answers[try_index], 80);
    };
    fp.console.Write("left from the download");
    // Has to follow the open, which flushes the port; otherwise the leftovers would be gone before
    // RomCheck could be tested against them.
    if (!c.stale.empty()) static_cast<FakePort&>(*u.ModemPort).Deliver(c.stale);

    EXPECT_EQ(fp.RunToEnd([&] { RomCheck(fp.modem, u, fp.answers); }), c.outcome);
    EXPECT_EQ(static_cast<int>(sent_at.size()), c.tries);
    for (size_t i = 1; i < sent_at.size(); ++i) {
      // A try lasts 3 s, or 54 ticks of 92/1675 s, about 2.97 s. An "ERROR" or a lone "OK" for the
      // 336 does not shorten it. The tolerance is just over one tick.
      EXPECT_NEAR(sent_at[i] - sent_at[i - 1], 54 * 92.0 / 1675, 0.06);
    }
    // The whole screen is compared, so the text written before the call must have been cleared.
    EXPECT_EQ(fp.console.Screen(), c.outcome
                                       ? "Checksum fail in Modem. Turn off Modem and try again."
                                       : "Firmware upload to Modem completed succesfully");
  }
}

TEST(RomCheck, ThenTheModemMustNameThePackagesVersion) {
  // Versions made of numbers are compared part by part: "01.20" equals "1.20", but "1.2" does not,
  // because 2 is not 20. With a letter in them, as in "1.20b", the texts have to be the same.
  const struct {
    const char* name;
    const char* description;
    std::string answer;  // to "ATI3" after the ROM check
    std::optional<int> outcome;
    const char* named;
  } kCases[] = {
      {"the package's version", "KAVRO vimbra 560 Voice V1.20,",
       "ATI3\rKAVRO vimbra 560 Voice V1.20\r\nOK\r\n", std::nullopt, "1.20"},
      {"the same as numbers", "KAVRO vimbra 560 Voice V1.20,",
       "KAVRO vimbra 560 Voice V01.20\r\nOK\r\n", std::nullopt, "01.20"},
      {"the old version", "KAVRO vimbra 560 Voice V1.20,", "KAVRO vimbra 560 Voice V1.10\r\nOK\r\n",
       kOutcomeVersionUnconfirmed, "1.10"},
      {"a shorter one", "KAVRO vimbra 560 Voice V1.20,", "KAVRO vimbra 560 Voice V1.2\r\nOK\r\n",
       kOutcomeVersionUnconfirmed, "1.2"},
      {"no answer", "KAVRO vimbra 560 Voice V1.20,", "", kOutcomeVersionUnconfirmed, ""},
      {"not numbers, the same text", "KAVRO vimbra 560 Voice V1.20b,",
       "KAVRO vimbra 560 Voice V1.20b\r\nOK\r\n", std::nullopt, "1.20b"},
      {"not numbers, another text", "KAVRO vimbra 560 Voice V1.20b,",
       "KAVRO vimbra 560 Voice V1.20c\r\nOK\r\n", kOutcomeVersionUnconfirmed, "1.20c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fp;
    Upgrade& u = fp.upgrade;
    InstallExitRoutine(fp.platform, u, fp.images);
    u.Package.PackageDescription = c.description;
    OpenModemPort(fp.serial, fp.exits, u, 38400);
    u.ModemFound = true;
    u.UpgradeAccepted = true;
    fp.serial.lines[0].on_command = [&](FakePort& port, const std::string& command) {
      // One "OK" is enough here because the descriptions all name the 560 model.
      port.Deliver(command == "ATI2" ? std::string("OK\r\n") : c.answer, 80);
    };
    EXPECT_EQ(fp.RunToEnd([&] { RomCheck(fp.modem, u, fp.answers); }), c.outcome);
    // Each command goes out once: a wrong or absent version is not asked for again.
    EXPECT_EQ(fp.serial.lines[0].sent, "ATI2\rATI3\r");
    // The outcome's line shows before the clean-up's waits.
    if (c.outcome) {
      EXPECT_EQ(fp.console.flushed, fp.console.transcript);
    }
    // Recorded as the modem wrote it, leading zero included, and also when the run ends with an
    // outcome.
    EXPECT_EQ(u.Facts.modem_version_after, c.named);
    EXPECT_EQ(fp.console.Screen(), c.outcome ? kOutcomeVersionUnconfirmed.screen
                                             : "Firmware upload to Modem completed succesfully");
  }
}

TEST(RomCheck, DoesNothingButClearWhenTheUploadWasNotAccepted) {
  FakePlatform fp;
  Upgrade& u = fp.upgrade;
  // UpgradeAccepted keeps its initial value here; the clear is the one visible effect.
  u.Package.PackageDescription = "KAVRO vimbra 560 Voice V1.20,";
  OpenModemPort(fp.serial, fp.exits, u, 38400);
  fp.console.Write("earlier text");
  EXPECT_EQ(fp.RunToEnd([&] { RomCheck(fp.modem, u, fp.answers); }), std::nullopt);
  EXPECT_EQ(fp.console.Screen(), "");
  EXPECT_EQ(fp.console.clears, 1);
  EXPECT_EQ(fp.serial.lines[0].sent, "");
}

}  // namespace
}  // namespace kavro
