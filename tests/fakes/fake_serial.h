// COM ports without hardware: what the program sends is recorded, what the
// modem answers is scripted by the test, and time runs on a FakeClock.
#ifndef KAVRO_TESTS_FAKES_FAKE_SERIAL_H_
#define KAVRO_TESTS_FAKES_FAKE_SERIAL_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/serial.h"

namespace kavro {

class FakePort;

/// The far end of one COM port: a scripted modem.
struct FakeLine {
  bool listed = true;       // the system knows this port (CheckPort)
  bool open_fails = false;  // OpenPort fails with a nonzero status
  /// Another program has the device: OpenPort leaves it alone with
  /// kSerialBusy and this as the reason; empty: no one has it.
  std::string taken_by;
  /// Another program that has the device while the port is open
  /// (SerialPort::OtherHolders); empty: no one.
  std::string opened_meanwhile_by;
  /// Called with every command the program completes with a CR (the CR not
  /// included), while the port is open. It answers with FakePort::Deliver.
  std::function<void(FakePort& port, const std::string& command)> on_command;
  /// The line is gone (the modem hung up) once the program completes this
  /// command; empty: never.
  std::string hang_up_on;
  /// Everything the program queued on this line, all opens together.
  std::string sent;
  /// The rate of every open, in order.
  std::vector<uint32_t> opens;
  int closes = 0;
};

class FakeSerialLayer;

class FakePort : public SerialPort {
 public:
  FakePort(FakeSerialLayer& layer, int index, uint32_t rate);

  int Index() const override { return index_; }
  uint32_t Rate() const override { return rate_; }
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override;
  void SetDtr(bool raised) override { dtr = raised; }
  void SetRts(bool raised) override { rts = raised; }
  void FlushInput() override;
  void SendText(std::string_view text) override;
  /// With nothing waiting, time moves on as a real port's short sleep would:
  /// 2 ms, or less when |until_ns| comes first.
  bool CharWaiting(int64_t until_ns) override;
  uint8_t ReadChar() override;
  bool LineLost() const override { return lost_; }
  size_t OutputWaiting() override;
  /// The fake's queue is its device: a byte is handed once it drains.
  uint64_t BytesHanded() const override { return carried.size(); }
  size_t OutputRoom() override;
  void PutByte(uint8_t byte) override;
  /// Time moves on by 2 ms, or less when |until_ns| comes first.
  void Idle(int64_t until_ns) override;
  std::string OtherHolders() override { return line().opened_meanwhile_by; }

  /// The modem sends |bytes| |delay_ms| from now, all arriving together,
  /// and never before bytes delivered earlier.
  void Deliver(const std::string& bytes, uint64_t delay_ms = 0);
  /// The line goes: nothing more comes or leaves, and SerialStatus says so
  /// after every call.
  void HangUp();
  /// The line goes |delay_ms| from now.
  void HangUpIn(uint64_t delay_ms);

  FakeLine& line();

  bool dtr = true;
  bool rts = true;
  bool flow_set = false;
  int flushes = 0;
  /// Output leaves the queue at this many bytes a millisecond; 0 holds it
  /// (the modem keeps CTS low).
  double drain_bytes_per_ms = 3.84;
  /// Bytes the line has carried, in order.
  std::string carried;

 private:
  void MoveTime();
  // Moves the clock on by a short sleep that ends by |until_ns|.
  void Sleep(int64_t until_ns);
  FakeSerialLayer& layer_;
  int index_;
  uint32_t rate_;
  struct Arrival {
    uint64_t at_us;
    uint8_t byte;
  };
  std::deque<Arrival> arriving_;
  std::deque<uint8_t> input_;
  std::deque<uint8_t> output_;
  std::string command_;
  uint64_t drained_until_us_ = 0;
  double drain_credit_ = 0;
  bool lost_ = false;
  uint64_t hang_up_at_us_ = 0;  // 0: no hang-up to come
};

class FakeSerialLayer : public SerialLayer {
 public:
  explicit FakeSerialLayer(FakeClock& clock) : clock_(clock) {}

  SerialPort* OpenPort(int index, uint32_t rate) override;
  void ClosePort(SerialPort*& port) override;
  /// Usable when the line is listed; nothing else is said of it.
  PortCheck CheckPort(int index) override;
  void SetLineFactor(int factor) override { line_factor = factor; }
  void CloseAll() override;
  std::vector<SerialDevice> ListDevices() override {
    ++device_lists;
    return devices;
  }

  FakeClock& clock() { return clock_; }
  /// The port open on COM |index| + 1, or null.
  FakePort* open_port(int index);

  std::array<FakeLine, kComPortCount> lines;
  int line_factor = 1;
  int close_all_calls = 0;
  /// What ListDevices gives, and how often it was asked.
  std::vector<SerialDevice> devices;
  int device_lists = 0;

 private:
  FakeClock& clock_;
  std::vector<std::unique_ptr<FakePort>> open_;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_SERIAL_H_
