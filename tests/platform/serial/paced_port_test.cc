// The pacing of PacedPort on the fake clock, against devices that drain as
// real ones do: a UART a byte or a FIFO at a time, a USB adapter a packet at
// a time, a pseudo-terminal that takes kilobytes and never tells.
#include "platform/serial/paced_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_files.h"
#include "fakes/fake_serial.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"
#include "transfer/ascii_transfer.h"

namespace kavro {
namespace {

constexpr uint32_t kRate = 38400;
constexpr const char* kFile = "./tmp.002";

// A device whose transmitter takes |take| bytes at a time from the driver's
// buffer and puts them on the line at its rate (8N1), as a UART's FIFO or a
// USB adapter's packets do. The driver takes up to |capacity| bytes; it tells
// how many it still holds for the transmitter unless |tells| is false (a
// pseudo-terminal). The line can be stopped (the modem holds CTS low).
class DrainingDevice : public PacedPort {
 public:
  struct Setup {
    size_t take;
    size_t capacity;
    bool tells;
  };

  DrainingDevice(SerialLayer& layer, Trace& trace, ExitChain& exits, FakeClock& clock, Setup setup)
      : PacedPort(layer, trace, exits, 0, kRate, "COM1 (test)", 1, clock),
        clock_(clock),
        setup_(setup),
        byte_ns_(10LL * 1000000000 / kRate) {}

  void SetHardwareFlow(int full, int resume, bool, bool) override {
    SetFlowThresholds(full, resume);
  }
  void SetDtr(bool) override {}
  void SetRts(bool) override {}

  // The line stops at |from_ns| for |for_ns|: nothing leaves the driver.
  void StopLine(int64_t from_ns, int64_t for_ns) {
    stop_from_ns_ = from_ns;
    stop_until_ns_ = from_ns + for_ns;
  }

  // Bytes written, the driver's buffer and the transmitter's piece: what the
  // line has not carried yet.
  size_t NotOnLine() {
    int64_t now = clock_.NowNs();
    Move(now);
    size_t on_its_way = 0;
    if (piece_end_ns_ > now) {
      on_its_way =
          std::min(piece_, static_cast<size_t>((piece_end_ns_ - now + byte_ns_ - 1) / byte_ns_));
    }
    return held_ + on_its_way;
  }

  // Every byte the line has carried, in order.
  const std::string& Carried() {
    Move(clock_.NowNs());
    return carried_;
  }

  std::vector<size_t> writes;  // the size of every write that took bytes
  size_t most_queued = 0;      // the most bytes ever waiting for the line
  int underruns = 0;           // the line ran dry while bytes were due
  int refused = 0;             // writes that found the driver full

 protected:
  int DeviceFd() const override { return -1; }
  ssize_t DeviceRead(uint8_t*, size_t) override {
    errno = EAGAIN;
    return -1;
  }
  ssize_t DeviceWrite(const uint8_t* at, size_t count) override {
    int64_t now = clock_.NowNs();
    Move(now);
    // The transmitter stood empty since the last piece left it.
    if (held_ == 0 && piece_end_ns_ < now && !written_.empty()) ++underruns;
    size_t took = std::min(count, setup_.capacity - held_);
    if (took == 0) {
      ++refused;
      errno = EAGAIN;
      return -1;
    }
    written_.append(reinterpret_cast<const char*>(at), took);
    held_ += took;
    writes.push_back(took);
    Move(now);
    most_queued = std::max(most_queued, NotOnLine());
    return static_cast<ssize_t>(took);
  }
  long DeviceOutputQueue() override {
    if (!setup_.tells) return -1;
    Move(clock_.NowNs());
    return static_cast<long>(held_);
  }
  void DiscardDeviceInput() override {}

 private:
  // The transmitter takes its next piece whenever the last has left it.
  void Move(int64_t now) {
    while (held_ > 0) {
      int64_t start = std::max(piece_end_ns_, last_move_ns_);
      if (start >= stop_from_ns_ && start < stop_until_ns_) start = stop_until_ns_;
      if (start > now) break;
      piece_ = std::min(setup_.take, held_);
      held_ -= piece_;
      carried_ += written_.substr(carried_.size(), piece_);
      piece_end_ns_ = start + static_cast<int64_t>(piece_) * byte_ns_;
    }
    last_move_ns_ = now;
  }

  FakeClock& clock_;
  Setup setup_;
  int64_t byte_ns_;
  std::string written_;
  std::string carried_;
  size_t held_ = 0;
  size_t piece_ = 0;
  int64_t piece_end_ns_ = 0;
  int64_t last_move_ns_ = 0;
  int64_t stop_from_ns_ = -1;
  int64_t stop_until_ns_ = -1;
};

// Bytes of every value, |length| long.
std::string FileText(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>((i * 131 + 7) % 256);
  return text;
}

class PacedPortTest : public testing::Test {
 protected:
  PacedPortTest() : serial_(clock_), transfers_(serial_, clock_, files_, &exits_) {}

  // Sends |text| through |device| as a whole ASCII transfer; gives its status.
  uint16_t Send(DrainingDevice& device, const std::string& text) {
    files_.files[kFile] = text;
    AsciiTransfer* handle = nullptr;
    transfers_.CreateAsciiTransfer(handle, &device);
    transfers_.SetSendFileName(handle, kFile);
    transfers_.RunTransmit(handle);
    transfers_.ReleaseAsciiTransfer(handle);
    return serial_.SerialStatus();
  }

  FakeClock clock_{0, 1};
  ExitChain exits_;
  Trace trace_;
  FakeFileSystem files_;
  FakeSerialLayer serial_;
  TransferLayer transfers_;
};

TEST_F(PacedPortTest, HandsTheDeviceWholeBlocksHoweverItDrains) {
  const struct {
    const char* name;
    DrainingDevice::Setup setup;
  } kDevices[] = {
      {"a UART without a FIFO", {1, 4096, true}},
      {"a 16-byte FIFO", {16, 4096, true}},
      {"a USB adapter's 64-byte packets", {64, 4096, true}},
      {"a pseudo-terminal", {4096, 12 * 1024, false}},
  };
  const std::string text = FileText(40000);
  for (const auto& d : kDevices) {
    SCOPED_TRACE(d.name);
    DrainingDevice device(serial_, trace_, exits_, clock_, d.setup);
    const LinePace pace(kRate, 1);
    ASSERT_EQ(Send(device, text), kSerialOk);

    // The transfer ends with the line's last byte on its way, not with the
    // last write.
    EXPECT_LE(device.NotOnLine(), 1u);
    EXPECT_TRUE(device.Carried() == text)
        << device.Carried().size() << " of " << text.size() << " bytes carried";
    // Every write but the last carries a whole block, so the writes number
    // about one a block whatever the device drains at a time.
    ASSERT_FALSE(device.writes.empty());
    size_t smallest = *std::min_element(device.writes.begin(), device.writes.end() - 1);
    EXPECT_GE(smallest, std::min<size_t>(pace.block(), 60)) << device.writes.size() << " writes";
    EXPECT_LE(device.writes.size(), text.size() / pace.block() + 12);
    // Never more queued than the lead and a block, and the line never ran
    // dry before the end.
    EXPECT_LE(device.most_queued, pace.target() + (d.setup.tells ? d.setup.take : 0));
    EXPECT_EQ(device.underruns, 0);
  }
}

TEST_F(PacedPortTest, WaitsOutAStoppedLineWithoutFollowingItsDrain) {
  // The modem holds CTS low for two seconds in the middle of the transfer,
  // and the line goes on a byte at a time after it.
  DrainingDevice device(serial_, trace_, exits_, clock_, {1, 4096, true});
  const LinePace pace(kRate, 1);
  const int64_t stop_ns = 2000LL * 1000 * 1000;
  device.StopLine(clock_.NowNs() + 1000LL * 1000 * 1000, stop_ns);
  const std::string text = FileText(12000);
  const int waits_before = clock_.waits;
  ASSERT_EQ(Send(device, text), kSerialOk);

  EXPECT_TRUE(device.Carried() == text)
      << device.Carried().size() << " of " << text.size() << " bytes carried";
  EXPECT_LE(device.NotOnLine(), 1u);
  EXPECT_EQ(device.underruns, 0);
  size_t smallest = *std::min_element(device.writes.begin(), device.writes.end() - 1);
  EXPECT_GE(smallest, std::min<size_t>(pace.block(), 60));
  // What the transmitter has taken the driver does not count.
  EXPECT_LE(device.most_queued, pace.target() + 1);
  // While the line stands the port looks again about once a block's time.
  const int64_t line_ns = static_cast<int64_t>(text.size()) * pace.byte_ns() + stop_ns;
  EXPECT_LE(clock_.waits - waits_before, 2 * line_ns / pace.BlockNs() + 20);
}

TEST_F(PacedPortTest, AFullDeviceIsTriedAgainAfterABlockNotAtEveryByteOfRoom) {
  // A pseudo-terminal that holds little and whose reader takes a byte at a
  // time: the writes still come a block at a time.
  DrainingDevice device(serial_, trace_, exits_, clock_, {1, 300, false});
  const std::string text = FileText(12000);
  ASSERT_EQ(Send(device, text), kSerialOk);
  EXPECT_TRUE(device.Carried() == text)
      << device.Carried().size() << " of " << text.size() << " bytes carried";
  EXPECT_LE(device.NotOnLine(), 1u);
  const LinePace pace(kRate, 1);
  EXPECT_LE(device.writes.size() + static_cast<size_t>(device.refused),
            2 * text.size() / pace.block() + 12);
}

TEST_F(PacedPortTest, ACommandGoesOutWholeAtOnce) {
  DrainingDevice device(serial_, trace_, exits_, clock_, {16, 4096, true});
  device.SendText("ATZ\r");
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0], 4u);
  // A long text goes as far as the lead and a block reach, the rest as the
  // line makes room.
  const std::string text = FileText(1500);
  device.SendText(text);
  const LinePace pace(kRate, 1);
  EXPECT_EQ(device.writes.size(), 2u);
  while (device.OutputWaiting() > 0) device.Idle(clock_.NowNs() + 1000LL * 1000 * 1000);
  EXPECT_TRUE(device.Carried() == "ATZ\r" + text) << device.Carried().size() << " bytes carried";
  EXPECT_LE(device.most_queued, pace.target());
}

}  // namespace
}  // namespace kavro
