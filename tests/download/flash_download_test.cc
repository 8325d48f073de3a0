#include "download/flash_download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

// S-record texts of a few blocks each; the last line tells the modem that
// the image is complete.
std::string Image(const std::string& data_type, int lines, const std::string& last) {
  std::string text = "S00600004844521B\r\n";
  for (int i = 0; i < lines; ++i) {
    text += data_type + "1300" + std::to_string(1000 + i) + "0102030405060708090A0B0C0D0E0F10\r\n";
  }
  return text + last + "\r\n";
}
const std::string kLoaderEnd = "S9030000FC";
const std::string kFlashEnd = "S804000000FB";
const std::string kLoader = Image("S1", 12, kLoaderEnd);
const std::string kFlash = Image("S2", 60, kFlashEnd);

// How the modem behaves during the download, and what fails on the way.
struct ModemScript {
  bool stale_answer = false;  // an old "Download initiated .." waits in the port
  bool enters_download_mode = true;
  bool loader_asks = true;
  size_t chatter = 0;  // characters the loader sends before it asks for the flash code
  bool says_programmed = true;
  int ok_at_try = 1;        // the restart check's try that gets "OK"; 0: none
  int failed_creation = 0;  // the transfer (1 or 2) that runs out of memory
  double drain_bytes_per_ms = 3.84;
  uint64_t hang_up_after_flash_ms = 0;  // the line goes this long after the flash code; 0: never
};

class FlashDownloadTest : public testing::Test {
 protected:
  FlashDownloadTest() { Start({}); }

  // A fresh platform with both temporary files, the port open and the modem
  // playing |script|.
  void Start(const ModemScript& script) {
    script_ = script;
    p_ = std::make_unique<FakePlatform>();
    port_ = static_cast<FakePort*>(p_->serial.OpenPort(0, 38400));
    port_->drain_bytes_per_ms = script.drain_bytes_per_ms;
    p_->upgrade.ModemPort = port_;
    p_->upgrade.ModemFound = true;
    p_->MakeTempFiles(kLoader, kFlash);
    if (script.stale_answer) port_->Deliver("Download initiated ..\r\n");
    if (script.failed_creation == 1) p_->transfers.FailNextCreation();
    port_->line().on_command = [this](FakePort& port, const std::string& command) {
      Answer(port, command);
    };
    screen_at_download_mode_.clear();
    awake_at_download_mode_ = false;
    p_->upgrade.Package.PackageDescription = "KAVRO vimbra 560 Voice V1.20,";
    p_->holds.views[0].device = "/dev/ttyUSB0";
    screen_at_restart_.clear();
    flash_rows_.clear();
    atz_ms_.clear();
    flash_end_ms_ = 0;
  }

  // The scripted modem: it echoes commands, breaks its answers over lines,
  // and takes the text of the images line by line as the port hands it over.
  void Answer(FakePort& port, const std::string& command) {
    FakePlatform& p = *p_;
    if (command == "AT**") {
      screen_at_download_mode_ = p.console.Screen();
      awake_at_download_mode_ = p.holds.awake;
      if (script_.enters_download_mode) port.Deliver("AT**\r\nDownload init\r\niated ..\r\n", 50);
    } else if (command == kLoaderEnd) {
      if (script_.failed_creation == 2) p.transfers.FailNextCreation();
      if (script_.loader_asks)
        port.Deliver(std::string(script_.chatter, '.') + "Download flash\r\n code\r\n", 20);
    } else if (command.rfind("S2", 0) == 0 && flash_rows_.empty()) {
      for (int row = 1; row <= 5; ++row) flash_rows_.push_back(p.console.Row(row));
    } else if (command == kFlashEnd) {
      flash_end_ms_ = p.clock.now_ms();
      if (script_.hang_up_after_flash_ms != 0) port.HangUpIn(script_.hang_up_after_flash_ms);
      if (script_.says_programmed) port.Deliver("Flash programmed\r\n", 3000);
    } else if (command == "ATZ") {
      atz_ms_.push_back(p.clock.now_ms());
      if (atz_ms_.size() == 1) screen_at_restart_ = p.console.Screen();
      if (static_cast<int>(atz_ms_.size()) == script_.ok_at_try) port.Deliver("ATZ\r\nOK\r\n", 100);
    }
  }

  std::optional<int> Run(bool run_flag = true) {
    return p_->RunToEnd(
        [&] { FlashDownload(p_->platform, p_->upgrade, p_->images, run_flag, port_); });
  }

  // What the line carried to the modem; the layer keeps it past a port the
  // run closed on its way out.
  std::string Sent() const { return p_->serial.lines[0].sent; }
  bool TempFilesLeft() const {
    return p_->files.files.count(kFakeLoaderTempFile) && p_->files.files.count(kFakeFlashTempFile);
  }

  std::unique_ptr<FakePlatform> p_;
  FakePort* port_ = nullptr;
  ModemScript script_;
  std::string screen_at_download_mode_;
  bool awake_at_download_mode_ = false;
  std::string screen_at_restart_;
  std::vector<std::string> flash_rows_;
  std::vector<uint64_t> atz_ms_;
  uint64_t flash_end_ms_ = 0;
};

const std::string kWarnings =
    "This upgrade will take about 2 min.\nDuring upgrade DO NOT TURN OFF POWER";

TEST_F(FlashDownloadTest, ACompleteUploadEndsAloneOnTheSuccessScreen) {
  script_.ok_at_try = 3;
  p_->console.key_wake = {7, false};
  EXPECT_EQ(Run(), std::nullopt);
  // The transfers' waits wake for the keyboard, so the abort key is seen at once.
  EXPECT_EQ(port_->AbortWake().fd, 7);

  EXPECT_EQ(screen_at_download_mode_, "Uploading flash loader\n\n\n" + kWarnings);
  EXPECT_EQ(flash_rows_, (std::vector<std::string>{"4 Uploading flash code", "", "",
                                                   "This upgrade will take about 2 min.",
                                                   "During upgrade DO NOT TURN OFF POWER"}));
  EXPECT_EQ(Sent(), "AT**\r" + kLoader + kFlash + "ATZ\rATZ\rATZ\r");
  // Each image counts its own bytes handed to the device, none of the
  // command or the image before it.
  EXPECT_EQ(p_->upgrade.Facts.loader_bytes_handed, static_cast<int64_t>(kLoader.size()));
  EXPECT_EQ(p_->upgrade.Facts.flash_bytes_handed, static_cast<int64_t>(kFlash.size()));
  EXPECT_NE(screen_at_restart_.find("Ascii   ended\nWaiting for modem to restart"),
            std::string::npos);
  EXPECT_EQ(p_->console.Screen(), "New modem firmware succesfully uploaded to modem");
  EXPECT_FALSE(p_->files.files.count(kFakeLoaderTempFile));
  EXPECT_FALSE(p_->files.files.count(kFakeFlashTempFile));
  // One pause at the end of each transfer, then the restart pause.
  EXPECT_EQ(p_->clock.pauses, (std::vector<uint32_t>{1000, 1000, 4000}));
}

TEST_F(FlashDownloadTest, EachWaitEndsTheUploadOrLetsItGoOn) {
  const struct {
    const char* name;
    ModemScript script;
    std::optional<int> outcome;
    std::string sent;
  } kCases[] = {
      {"no download mode", {.enters_download_mode = false}, kOutcomeUploadFailed, "AT**\r"},
      {"no download mode, an old answer waiting",
       {.stale_answer = true, .enters_download_mode = false},
       kOutcomeUploadFailed,
       "AT**\r"},
      {"the loader does not ask", {.loader_asks = false}, kOutcomeUploadFailed, "AT**\r" + kLoader},
      {"the loader chatters first",
       {.chatter = 300},
       std::nullopt,
       "AT**\r" + kLoader + kFlash + "ATZ\r"},
      {"no restart text",
       {.says_programmed = false},
       std::nullopt,
       "AT**\r" + kLoader + kFlash + "ATZ\r"},
      {"no answer after the restart",
       {.ok_at_try = 0},
       kOutcomeRestartFailed,
       "AT**\r" + kLoader + kFlash + "ATZ\rATZ\rATZ\rATZ\rATZ\rATZ\r"},
      // Once the whole flash code is in, a lost line is the port's fault, not
      // the upload's: 13 in the wait for "Flash programmed" as in the restart.
      {"line lost before the flash is programmed",
       {.hang_up_after_flash_ms = 2500},
       kOutcomeComError,
       "AT**\r" + kLoader + kFlash},
      {"answer at the last try",
       {.ok_at_try = 6},
       std::nullopt,
       "AT**\r" + kLoader + kFlash + "ATZ\rATZ\rATZ\rATZ\rATZ\rATZ\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(c.script);

    EXPECT_EQ(Run(), c.outcome);
    EXPECT_EQ(Sent(), c.sent);
    // Failures leave the temporary files to the exit routine.
    EXPECT_EQ(TempFilesLeft(), c.outcome.has_value());
  }
}

TEST_F(FlashDownloadTest, TheRestartWaitsAreTimedFromTheEndOfTheFlashCode) {
  const struct {
    const char* name;
    bool says_programmed;
    uint64_t least_ms;  // from the flash code's last line handed to the port
    uint64_t most_ms;   // to the first "ATZ"
  } kCases[] = {
      // The modem programs itself for 3 s, then the 4-second pause.
      {"restart text", true, 3000 + 4000, 3000 + 4000 + 60},
      // The line drains, the display pauses 1 s, the 10-second wait runs out,
      // then the pause.
      {"no restart text", false, 1000 + 10000 + 4000, 600 + 1000 + 10060 + 4000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start({.says_programmed = c.says_programmed, .ok_at_try = 0});

    EXPECT_EQ(Run(), kOutcomeRestartFailed);
    ASSERT_EQ(atz_ms_.size(), 6u);
    EXPECT_GE(atz_ms_[0] - flash_end_ms_, c.least_ms);
    EXPECT_LT(atz_ms_[0] - flash_end_ms_, c.most_ms);
    // Each try waits its 5 s (91 ticks) for "OK".
    for (size_t i = 1; i < atz_ms_.size(); ++i) {
      EXPECT_GE(atz_ms_[i] - atz_ms_[i - 1], 4990u);
      EXPECT_LT(atz_ms_[i] - atz_ms_[i - 1], 5060u);
    }
  }
}

// A run that ends inside the flash code says how much of it the device had:
// the bytes the line carried since the flash code began, none of the loader.
TEST_F(FlashDownloadTest, AnUploadLostInTheFlashCodeCountsOnlyItsOwnBytesHanded) {
  Start({});
  // A line past what the port's queue takes at once: the line has carried
  // part of the flash code when it goes.
  port_->line().hang_up_on = "S2130010550102030405060708090A0B0C0D0E0F10";
  EXPECT_EQ(Run(), kOutcomeUploadFailed);
  const auto before_flash = static_cast<int64_t>(std::string("AT**\r").size() + kLoader.size());
  const auto carried = static_cast<int64_t>(port_->carried.size());
  ASSERT_GT(carried, before_flash);
  EXPECT_EQ(p_->upgrade.Facts.loader_bytes_handed, static_cast<int64_t>(kLoader.size()));
  EXPECT_EQ(p_->upgrade.Facts.flash_bytes_handed, carried - before_flash);
  EXPECT_LT(p_->upgrade.Facts.flash_bytes_handed, static_cast<int64_t>(kFlash.size()));
}

// A transfer ends once at most one byte still waits to leave, and that byte
// goes out after it: a slow line ends each image with its last byte queued.
// The counts of bytes handed include it once it has gone, whether the run
// goes on to the modem's restart or ends in the wait for it.
TEST_F(FlashDownloadTest, TheLastByteOfEachImageCountsAsHandedOnceItHasGone) {
  const struct {
    const char* name;
    double drain_bytes_per_ms;
    int ok_at_try;
    std::optional<int> outcome;
  } kCases[] = {
      {"a line at its rate", 3.84, 1, std::nullopt},
      {"a slow line", 0.5, 1, std::nullopt},
      {"a slow line, no restart", 0.5, 0, kOutcomeRestartFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start({.ok_at_try = c.ok_at_try, .drain_bytes_per_ms = c.drain_bytes_per_ms});
    InstallExitRoutine(p_->platform, p_->upgrade, p_->images);

    EXPECT_EQ(Run(), c.outcome);
    ASSERT_EQ(Sent().substr(0, 5 + kLoader.size() + kFlash.size()), "AT**\r" + kLoader + kFlash);
    EXPECT_EQ(p_->upgrade.Facts.loader_bytes_sent, static_cast<int64_t>(kLoader.size()));
    EXPECT_EQ(p_->upgrade.Facts.flash_bytes_sent, static_cast<int64_t>(kFlash.size()));
    EXPECT_EQ(p_->upgrade.Facts.loader_bytes_handed, static_cast<int64_t>(kLoader.size()));
    EXPECT_EQ(p_->upgrade.Facts.flash_bytes_handed, static_cast<int64_t>(kFlash.size()));
  }
}

TEST_F(FlashDownloadTest, AMissingTempFileEndsTheRunBeforeAnythingHappens) {
  const struct {
    const char* name;
    const char* file;
    bool remove;
  } kCases[] = {
      {"no loader file", kFakeLoaderTempFile, true},
      {"no flash file", kFakeFlashTempFile, true},
      {"flash file unreadable", kFakeFlashTempFile, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start({});
    if (c.remove) {
      p_->files.files.erase(c.file);
    } else {
      p_->files.faults[c.file].open_error = EACCES;
    }
    EXPECT_EQ(Run(), kOutcomeTempRead);
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(p_->console.transcript, "");
    EXPECT_EQ(p_->console.clears, 0);
    EXPECT_EQ(p_->files.open_files, 0);
    // Nor is logind asked for anything: the modem never left its normal mode.
    EXPECT_TRUE(p_->holds.calls.empty());
  }
}

// A program that opened the line since the search (a modem manager that
// ignores the locks) stops the run before "AT**": nothing reaches the modem,
// and the holder is named.
TEST_F(FlashDownloadTest, AProgramThatOpenedTheLineMeanwhileStopsTheRunBeforeDownloadMode) {
  Start({});
  p_->upgrade.PortDigit = '1';
  port_->line().opened_meanwhile_by = "ModemManager (pid 812, user root) has it open";
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), kOutcomeComError);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Sent(), "");
  EXPECT_TRUE(p_->holds.calls.empty());
  EXPECT_NE(said.find("COM1: another program opened the port during the run, so the upload did "
                      "not start and nothing was flashed: ModemManager (pid 812, user root) has "
                      "it open\n"),
            std::string::npos)
      << said;
}

// Whether logind holds the machine awake or not, the upload goes on; the
// inhibitor stands before the modem leaves its normal mode.
TEST_F(FlashDownloadTest, KeepsTheMachineAwakeFromDownloadModeOn) {
  for (HoldResult::Kind kind : {HoldResult::kHeld, HoldResult::kNoService, HoldResult::kRefused}) {
    SCOPED_TRACE(kind);
    Start({});
    p_->holds.awake_answer = {kind, "answer"};
    EXPECT_EQ(Run(), std::nullopt);
    EXPECT_EQ(awake_at_download_mode_, kind == HoldResult::kHeld);
    EXPECT_EQ(p_->holds.KeptAwake(), kind == HoldResult::kHeld);
    EXPECT_EQ(p_->holds.calls,
              (std::vector<std::string>{"awake Uploading new firmware to the KAVRO vimbra 560 "
                                        "Voice modem on COM1 (/dev/ttyUSB0); a sleep or shutdown "
                                        "now would leave the modem unusable"}));
  }
}

TEST_F(FlashDownloadTest, DoesNothingWithoutTheRunFlag) {
  EXPECT_EQ(Run(false), std::nullopt);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(p_->console.transcript, "");
  EXPECT_EQ(p_->console.clears, 0);
  EXPECT_TRUE(TempFilesLeft());
}

TEST_F(FlashDownloadTest, ATransferThatCannotBeMadeIsReported) {
  for (int failed : {1, 2}) {
    SCOPED_TRACE(failed == 1 ? "loader" : "flash code");
    Start({.failed_creation = failed});
    EXPECT_EQ(Run(), kOutcomeProtocolFailure);
    EXPECT_EQ(Sent(), failed == 1 ? "AT**\r" : "AT**\r" + kLoader);
    EXPECT_EQ(p_->console.Row(p_->console.row() - 1), "Failed to initialize protocol: 8");
  }
}

TEST_F(FlashDownloadTest, AHeldLineFailsTheUpload) {
  Start({.drain_bytes_per_ms = 0});
  EXPECT_EQ(Run(), kOutcomeUploadFailed);
  EXPECT_EQ(p_->console.Row(1), "Uploading flash loader");
  EXPECT_EQ(p_->console.Row(23), "Ascii   ended");
  EXPECT_EQ(Sent().substr(0, 65), "AT**\r" + kLoader.substr(0, 60));
}

}  // namespace
}  // namespace kavro
