/*
 * Checks the progress display and the key polling of an ASCII transfer against a fake console,
 * clock, file store and serial port. The fixture opens a port and creates a transfer handle. Send
 * then attaches both routines, names the file and runs the transfer, so the screen, pauses and
 * sent bytes can be read back from the shared fake platform. The table tests at the end call
 * ProgressShare and AbortKeyCheck directly.
 */
#include "download/transfer_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"

namespace kavro {
namespace {

class TransferStatusTest : public testing::Test {
 protected:
  TransferStatusTest() {
    // The unchecked downcast lets tests read line().sent, so the fake serial must hand out a
    // FakePort.
    port_ = static_cast<FakePort*>(p_.serial.OpenPort(0, 38400));
    p_.transfers.CreateAsciiTransfer(handle_, port_);
  }
  // This body runs before p_ is destroyed, so the handle is released while its transfers object
  // still exists.
  ~TransferStatusTest() override { p_.transfers.ReleaseAsciiTransfer(handle_); }

  // Runs a transfer of "TMP.001" with both routines attached as the download
  // attaches them.
  uint16_t Send() {
    p_.transfers.AttachAbortRoutine(port_, [this] { return AbortKeyCheck(p_.console); });
    p_.transfers.AttachStatusRoutine(handle_, [this](AsciiTransfer* h, bool s, bool e) {
      TransferStatus(p_.console, p_.clock, p_.transfers, h, s, e);
    });
    p_.transfers.SetSendFileName(handle_, "TMP.001");
    p_.transfers.RunTransmit(handle_);
    return p_.serial.SerialStatus();
  }

  FakePlatform p_;
  FakePort* port_ = nullptr;
  AsciiTransfer* handle_ = nullptr;
};

TEST_F(TransferStatusTest, TheStartingCallShowsZeroCounts) {
  TransferStatus(p_.console, p_.clock, p_.transfers, handle_, true, false);
  EXPECT_EQ(p_.console.Row(20), "Ascii   Started");
  EXPECT_EQ(p_.console.Row(21), "Bytes transferred: 0");
  // At keeps the trailing blanks that Row drops: 18 characters of text and 4 blanks fill the 22
  // columns.
  EXPECT_EQ(p_.console.At(1, 22, 22), "Bytes remaining: 0    ");
  EXPECT_EQ(p_.console.Row(23), "");
  EXPECT_TRUE(p_.clock.pauses.empty());
}

TEST_F(TransferStatusTest, ACompleteTransferLeavesItsFinalCountsAndTheCursorOnRow24) {
  p_.files.files["./tmp.001"] = std::string(1000, 'S');
  ASSERT_EQ(Send(), kSerialOk);
  EXPECT_EQ(p_.console.Row(20), "Ascii   Started");
  EXPECT_EQ(p_.console.Row(21), "Bytes transferred: 1000");
  // The blanks wiped the digits of the longer counts before.
  EXPECT_EQ(p_.console.Row(22), "Bytes remaining: 0");
  EXPECT_EQ(p_.console.Row(23), "Ascii   ended");
  EXPECT_EQ(p_.console.column(), 1);
  EXPECT_EQ(p_.console.row(), 24);
  // The braces make a list of one pause of 1000, not 1000 entries; a second pause would fail here.
  EXPECT_EQ(p_.clock.pauses, std::vector<uint32_t>{1000});
}

TEST_F(TransferStatusTest, AFailedTransferStillShowsItsEnd) {
  ASSERT_NE(Send(), kSerialOk);  // no file
  EXPECT_EQ(p_.console.Row(23), "Ascii   ended");
  EXPECT_EQ(p_.console.row(), 24);
  EXPECT_EQ(p_.clock.pauses, std::vector<uint32_t>{1000});
}

TEST_F(TransferStatusTest, KeysDuringATransferNeverStopIt) {
  std::string text(3000, 'S');
  p_.files.files["./tmp.001"] = text;
  p_.console.TypeKey(kKeyEsc);
  // Codes 0 and 72 form one function key, and the closing Esc leaves the refusal on row 10.
  p_.console.Type("x\r");
  p_.console.TypeKey(0);
  p_.console.TypeKey(72);
  p_.console.TypeKey(kKeyEsc);
  ASSERT_EQ(Send(), kSerialOk);
  EXPECT_EQ(port_->line().sent, text);
  EXPECT_TRUE(p_.console.keys.empty());
  EXPECT_EQ(p_.console.At(1, 10, 19), "Abort denied       ");
}

TEST_F(TransferStatusTest, ALogGivesTheShareAndTheTimeLeft) {
  p_.console.log_mode = true;
  TransferStatus(p_.console, p_.clock, p_.transfers, handle_, true, false);
  EXPECT_EQ(p_.console.Row(21), "Bytes transferred: 0 (0%)");
  p_.files.files["./tmp.001"] = std::string(1000, 'S');
  ASSERT_EQ(Send(), kSerialOk);
  EXPECT_EQ(p_.console.Row(21), "Bytes transferred: 1000 (100%)");
  EXPECT_EQ(p_.console.Row(22), "Bytes remaining: 0");
}

TEST(ProgressShare, SharesAndTimesLeftAtTheRateSoFar) {
  // The percentage is rounded down and the time up to whole seconds: 420 of 1000 in 10000 ms
  // leaves 580 * 10000 / 420 = 13809 ms, shown as 14 s. Exactly 60 s reads "1 min" without
  // seconds. With nothing sent, nothing remaining or only 50 ms elapsed, the time is left out, and
  // a total of zero gives 0%.
  const struct {
    int64_t sent, remaining, elapsed_ms;
    const char* text;
  } kCases[] = {
      {0, 1000, 5000, "0%"},  // no rate yet
      {100, 900, 50, "10%"},  // too soon to tell
      {420, 580, 10000, "42%, about 14 s left"},
      {42000, 58000, 50000, "42%, about 1 min 10 s left"},
      {1000, 59000, 1000, "1%, about 59 s left"},
      {1000, 60000, 1000, "1%, about 1 min left"},
      {3840, 386986, 1000, "0%, about 1 min 41 s left"},  // the delivered flash at 38400
      {1, 2, 1000, "33%, about 2 s left"},
      {1000, 0, 2000, "100%"},
      {0, 0, 0, "0%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProgressShare(c.sent, c.remaining, c.elapsed_ms), c.text);
  }
}

TEST(AbortKeyCheck, ConsumesOneKeyAPollAndRefusesEsc) {
  const struct {
    const char* name;
    std::vector<int> keys;
    std::vector<size_t> left;  // keys still waiting after each poll
    const char* output;        // everything the polls wrote
  } kCases[] = {
      {"no key", {}, {0}, ""},
      {"Esc three times",
       {27, 27, 27},
       {2, 1, 0},
       "Abort denied       \nAbort denied       \nAbort denied       \n"},
      {"a function key whole", {0, 59, 'a'}, {1, 0}, ""},
      {"ordinary keys", {'y', '\r', 3}, {2, 1, 0}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    for (int key : c.keys) p.console.TypeKey(key);
    // The length of left sets the number of polls. For {0, 59, 'a'} the first poll takes two
    // codes, leaving 1.
    for (size_t left : c.left) {
      EXPECT_FALSE(AbortKeyCheck(p.console));
      EXPECT_EQ(p.console.keys.size(), left);
    }
    EXPECT_EQ(p.console.transcript, c.output);
    if (!std::string(c.output).empty()) {
      EXPECT_EQ(p.console.At(1, 10, 19), "Abort denied       ");
      // The newline moves the cursor from row 10 to 11, so even three refusals end here because
      // each is written to row 10 again.
      EXPECT_EQ(p.console.row(), 11);
    }
  }
}

}  // namespace
}  // namespace kavro
