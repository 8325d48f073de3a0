#include "transfer/ascii_transfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"

namespace kavro {
namespace {

constexpr const char* kFile = "./tmp.001";
constexpr double kTickUs = 92e6 / 1675;

// One call of the status routine as the transfer made it.
struct StatusCall {
  bool starting;
  bool ending;
  int64_t transferred;
  int64_t remaining;
  uint64_t at_us;
};

// Bytes of every value, CR, LF and Ctrl-Z among them, |length| long.
std::string FileText(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>((i * 37 + 26) % 256);
  return text;
}

class AsciiTransferTest : public testing::Test {
 protected:
  AsciiTransferTest() { port_ = static_cast<FakePort*>(p_.serial.OpenPort(0, 38400)); }

  // A fresh port whose line carries |drain| bytes a millisecond, and |text| as
  // the file.
  void Reset(const std::string& text, double drain = 3.84) {
    p_.serial.CloseAll();
    port_ = static_cast<FakePort*>(p_.serial.OpenPort(0, 38400));
    port_->drain_bytes_per_ms = drain;
    port_->line().sent.clear();
    p_.files.bytes_read = 0;
    p_.files.files[kFile] = text;
    calls_.clear();
  }

  // Sends "TMP.001" (or |held|, a file open already) as one whole transfer
  // and gives the status it ended with.
  uint16_t Send(File* held = nullptr) {
    AsciiTransfer* handle = nullptr;
    p_.transfers.CreateAsciiTransfer(handle, port_);
    EXPECT_NE(handle, nullptr);
    p_.transfers.AttachAbortRoutine(port_, [this] { return abort_(); });
    p_.transfers.AttachStatusRoutine(handle, [this](AsciiTransfer* h, bool starting, bool ending) {
      calls_.push_back({starting, ending, p_.transfers.TransferredCount(h),
                        p_.transfers.RemainingCount(h), p_.clock.now_us()});
      // Never more than the read-ahead and a block ahead of what went to the
      // port: the file is never held whole.
      EXPECT_LE(p_.files.bytes_read,
                static_cast<int64_t>(port_->line().sent.size() + kTransferReadAhead + 60));
      if (on_status_) on_status_();
    });
    if (held != nullptr) {
      p_.transfers.SetSendFile(handle, held, "the held file");
    } else {
      p_.transfers.SetSendFileName(handle, "TMP.001");
    }
    p_.transfers.RunTransmit(handle);
    uint16_t status = p_.serial.SerialStatus();
    failure_ = p_.transfers.FailureText(handle);
    p_.transfers.ReleaseAsciiTransfer(handle);
    EXPECT_EQ(handle, nullptr);
    return status;
  }

  // One starting call first, one ending call last, only progress between.
  void ExpectFramedCalls() {
    ASSERT_GE(calls_.size(), 2u);
    EXPECT_TRUE(calls_.front().starting);
    EXPECT_FALSE(calls_.front().ending);
    EXPECT_EQ(calls_.front().transferred, 0);
    EXPECT_EQ(calls_.front().remaining, 0);
    EXPECT_FALSE(calls_.back().starting);
    EXPECT_TRUE(calls_.back().ending);
    for (size_t i = 1; i + 1 < calls_.size(); ++i) {
      EXPECT_FALSE(calls_[i].starting || calls_[i].ending) << "call " << i;
    }
  }

  FakePlatform p_;
  FakePort* port_ = nullptr;
  std::vector<StatusCall> calls_;
  std::function<bool()> abort_ = [] { return false; };
  std::function<void()> on_status_;
  std::string failure_;  // FailureText of the last transfer
};

TEST_F(AsciiTransferTest, CarriesTheFileByteForByteAndWaitsForTheDrain) {
  // Empty, one short block, exactly one and two blocks, a cut last block, and
  // more than the output queue holds.
  for (size_t length : {0, 1, 59, 60, 120, 121, 5000}) {
    SCOPED_TRACE(length);
    Reset(FileText(length));

    EXPECT_EQ(Send(), kSerialOk);
    EXPECT_EQ(port_->line().sent, p_.files.files[kFile]);
    EXPECT_LE(port_->OutputWaiting(), 1u);
    ExpectFramedCalls();
    EXPECT_EQ(calls_.back().transferred, static_cast<int64_t>(length));
    EXPECT_EQ(calls_.back().remaining, 0);
    EXPECT_EQ(p_.files.open_files, 0);
  }
}

TEST_F(AsciiTransferTest, ACtrlZIsJustAByte) {
  std::string text = "S00600004844521B\r\n\x1aS1130000\x1a\x1a\r\nS9030000FC\r\n";
  p_.files.files[kFile] = text;
  EXPECT_EQ(Send(), kSerialOk);
  EXPECT_EQ(port_->line().sent, text);
}

TEST_F(AsciiTransferTest, ReportsFoundOpenedAndEveryBlockInOrder) {
  p_.files.files[kFile] = FileText(130);  // three blocks, the last cut
  ASSERT_EQ(Send(), kSerialOk);
  ExpectFramedCalls();
  // Start, found, opened, three blocks, end: the line is fast enough that no
  // wait lasts 91 ticks.
  ASSERT_EQ(calls_.size(), 7u);
  EXPECT_EQ(calls_[1].remaining, 0) << "found, not yet open";
  EXPECT_EQ(calls_[2].transferred, 0);
  EXPECT_EQ(calls_[2].remaining, 130);
  for (size_t i = 2; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].transferred + calls_[i].remaining, 130) << "call " << i;
    EXPECT_GE(calls_[i].transferred, calls_[i - 1].transferred) << "call " << i;
  }
}

TEST_F(AsciiTransferTest, AHeldLineFailsAfterTheLongestWaitWithProgressMeanwhile) {
  const struct {
    const char* name;
    size_t length;
    size_t sent;  // what the queue took before the wait
  } kCases[] = {
      {"no room in the output queue", 5000, 2040},
      {"no drain at the end", 100, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset(FileText(c.length), 0);

    EXPECT_EQ(Send(), kSerialTimedOut);
    EXPECT_EQ(port_->line().sent, p_.files.files[kFile].substr(0, c.sent));
    ExpectFramedCalls();

    // The wait starts with the last block's call (after start, found and
    // opened) and lasts its 1092 ticks; meanwhile the display is kept alive
    // every 91 ticks (a timer of 91 ticks runs out within 92, then one poll).
    size_t last_block = 2 + (c.sent + 59) / 60;
    ASSERT_LT(last_block, calls_.size());
    double waited = static_cast<double>(calls_.back().at_us - calls_[last_block].at_us);
    EXPECT_GE(waited, 1092 * kTickUs - 1000);
    EXPECT_LT(waited, 1094 * kTickUs);
    for (size_t i = last_block + 1; i < calls_.size(); ++i) {
      EXPECT_LE(static_cast<double>(calls_[i].at_us - calls_[i - 1].at_us), 92 * kTickUs + 3000)
          << "call " << i;
    }
    EXPECT_GE(calls_.size() - last_block, 12u) << "progress calls during the wait";
  }
}

TEST_F(AsciiTransferTest, CountsLeaveOutWhatStillWaitsInTheQueue) {
  // Held line: a queue of fewer than 60 bytes counts as transferred.
  const struct {
    size_t length;
    int64_t transferred;
    int64_t remaining;
  } kCases[] = {{50, 50, 0}, {100, 0, 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    Reset(FileText(c.length), 0);
    EXPECT_NE(Send(), kSerialOk);
    EXPECT_EQ(calls_.back().transferred, c.transferred);
    EXPECT_EQ(calls_.back().remaining, c.remaining);
  }
}

TEST_F(AsciiTransferTest, AFileThatCannotBeReadSendsNothing) {
  const struct {
    const char* name;
    bool present;
    FakeFileFaults faults;
    const char* says;  // why, for the user
  } kCases[] = {
      {"missing", false, {}, "no file TMP.001 to send"},
      {"cannot be opened", true, {.open_error = EACCES}, "open(./tmp.001): Permission denied"},
      {"read fails", true, {.read_error = EIO}, "read(./tmp.001): Input/output error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    p_.files.files.clear();
    p_.files.faults.clear();
    Reset(FileText(100));
    if (!c.present) p_.files.files.clear();
    p_.files.faults[kFile] = c.faults;

    EXPECT_NE(Send(), kSerialOk);
    EXPECT_EQ(port_->line().sent, "");
    ExpectFramedCalls();
    EXPECT_EQ(calls_.back().transferred, 0);
    EXPECT_EQ(p_.files.open_files, 0);
    EXPECT_EQ(failure_, c.says);
  }
}

// A file held open since it was written is sent from its start, whatever
// stands under its name now, and stays open for its holder.
TEST_F(AsciiTransferTest, AHeldFileIsSentFromItsStartWithoutALookUp) {
  Reset("");
  p_.files.files.clear();  // no TMP.001 at all
  p_.files.files["held"] = FileText(130);
  OpenedFile held = p_.files.OpenRead("held");
  ASSERT_TRUE(held);
  char skip[7];
  ASSERT_EQ((*held)->Read(skip, sizeof skip).value(), 7);  // left off anywhere
  p_.files.bytes_read = 0;
  EXPECT_EQ(Send(held->get()), kSerialOk);
  EXPECT_EQ(port_->line().sent, FileText(130));
  EXPECT_EQ(failure_, "");
  EXPECT_EQ(p_.files.open_files, 1);
  ExpectFramedCalls();

  // A held file whose read fails names itself.
  p_.files.faults["held"].read_error = EIO;
  port_->line().sent.clear();
  p_.files.bytes_read = 0;
  EXPECT_NE(Send(held->get()), kSerialOk);
  EXPECT_EQ(failure_, "read(the held file): Input/output error");
}

TEST_F(AsciiTransferTest, FindsTheFileOnlyUnderItsOwnNameIgnoringCase) {
  p_.files.files["./tmp.0011"] = "wrong";
  p_.files.directories["./tmp.001"] = true;
  p_.files.files["./tmp.001"] = "a directory";
  EXPECT_EQ(Send(), kSerialFileNotFound);
  EXPECT_EQ(port_->line().sent, "");

  AsciiTransfer* handle = nullptr;
  p_.transfers.CreateAsciiTransfer(handle, port_);
  p_.transfers.SetSendFileName(handle, std::string(80, 'a'));
  p_.files.files["./" + std::string(79, 'a')] = "cut name";
  p_.transfers.RunTransmit(handle);
  EXPECT_NE(p_.serial.SerialStatus(), kSerialOk);
  EXPECT_EQ(port_->line().sent, "");
  p_.transfers.ReleaseAsciiTransfer(handle);
}

TEST_F(AsciiTransferTest, TheAbortRoutineIsAskedAtEveryStepAndEndsTheTransfer) {
  p_.files.files[kFile] = FileText(600);
  int asked = 0;
  abort_ = [&] { return ++asked == 8; };
  EXPECT_EQ(Send(), kSerialAborted);
  EXPECT_EQ(asked, 8);
  std::string sent = port_->line().sent;
  EXPECT_LT(sent.size(), 600u);
  EXPECT_EQ(sent, p_.files.files[kFile].substr(0, sent.size()));
  ExpectFramedCalls();
}

TEST_F(AsciiTransferTest, ALostLineEndsTheTransferAtOnce) {
  p_.files.files[kFile] = FileText(600);
  on_status_ = [&] {
    if (port_->line().sent.size() == 60) p_.serial.SetSerialStatus(kSerialLineLost);
  };
  EXPECT_EQ(Send(), kSerialLineLost);
  EXPECT_EQ(port_->line().sent.size(), 60u);
  ExpectFramedCalls();
}

TEST_F(AsciiTransferTest, CreationFailsWithStatus8WhenMemoryRunsOut) {
  AsciiTransfer* handle = nullptr;
  p_.transfers.FailNextCreation();
  p_.transfers.CreateAsciiTransfer(handle, port_);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(p_.serial.SerialStatus(), kSerialNoMemory);

  p_.transfers.CreateAsciiTransfer(handle, port_);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(p_.serial.SerialStatus(), kSerialOk);
  EXPECT_EQ(p_.transfers.TransferKind(handle), 8);
  EXPECT_EQ(TransferLayer::ProtocolName(8), "Ascii");
  p_.transfers.ReleaseAsciiTransfer(handle);
}

}  // namespace
}  // namespace kavro
