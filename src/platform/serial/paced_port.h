// What every COM port of the serial layer shares, whatever carries its bytes
// (a tty device, a network serial server): the two queues, the line pace,
// the flow thresholds, the loss of the line, the trace of every byte and the
// wait that moves bytes while the program waits.
#ifndef KAVRO_PLATFORM_SERIAL_PACED_PORT_H_
#define KAVRO_PLATFORM_SERIAL_PACED_PORT_H_

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/serial/line_pace.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"

namespace kavro {

class ExitChain;
class HolderSurvey;
class Trace;

/// What a transport is asked to open, and where it reports.
struct PortRequest {
  SerialLayer& layer;  // takes the status word of the port's operations
  Trace& trace;
  ExitChain& exits;  // lines for standard error; termination signals
  int index;         // 0 for COM 1
  uint32_t rate;
  int line_factor;      // the PC port's line runs this many times the rate
  std::string device;   // as the COM port's setting names it
  std::string name;     // "COM1 (/dev/ttyS0)": how reports name the port
  std::string setting;  // "KAVRO_COM1": what the user changes to name another
  /// The run's one look at who has its devices (a tty's open and the
  /// search's checks read it); null: the transport looks for itself.
  HolderSurvey* holders = nullptr;
};

/// A port whose device moves bytes through a non-blocking descriptor. The
/// port's own queues of kPortBufferSize bytes stand between the program and
/// the device; bytes move between them whenever the program calls in (a
/// pump). Output is handed to the device in blocks, no faster than the line
/// carries it (LinePace), so that OutputWaiting tells what the modem has not
/// had yet and the port writes about once a block however the device drains;
/// a short text (a command) goes at once. Every byte read or written goes to
/// the trace. The device is looked at once a wake-up: what it has received
/// is read, and what it still holds for the line asked, at the first call
/// after each wait (or a millisecond later), so that a transfer that asks
/// after every block costs no system call a block; the next wait sees at
/// once what came meanwhile. The tests run it on FakeClock against a device
/// of their own. After the device fails (it
/// hangs up, is unplugged, reports an error: Lose) the port takes and gives
/// nothing: output is dropped, OutputWaiting is 0, OutputRoom is full,
/// CharWaiting is false, and SerialStatus says kSerialLineLost after every
/// call.
///
/// A device class implements the device hooks below and the modem lines; it
/// calls SetFlowThresholds from its SetHardwareFlow, and ClearQueues when it
/// shuts the device.
class PacedPort : public SerialPort {
 public:
  int Index() const override { return index_; }
  uint32_t Rate() const override { return rate_; }

  void FlushInput() override;
  void SendText(std::string_view text) override;
  bool CharWaiting(int64_t until_ns) override;
  uint8_t ReadChar() override;
  size_t OutputWaiting() override;
  uint64_t BytesHanded() const override { return handed_; }
  size_t OutputRoom() override;
  void PutByte(uint8_t byte) override;
  void PutBytes(const uint8_t* bytes, size_t count) override;
  void Idle(int64_t until_ns) override;

  /// The rate the line really runs at, in bits per second: the programmed
  /// rate times the factor of a 2- or 4-times PC port.
  int64_t LineRate() const { return pace_.line_rate(); }
  /// Received bytes waiting in the input queue.
  size_t InputWaiting() const { return input_.size(); }
  bool lost() const { return lost_; }
  bool LineLost() const override { return lost_; }
  /// "COM1 (/dev/ttyS0)": how reports and the trace name the port.
  const std::string& name() const { return name_; }

  /// Paces the device by a line |line_factor| times the programmed rate.
  void PaceLine(int line_factor) { pace_.SetLineFactor(line_factor); }

 protected:
  /// Failures set SerialStatus on |layer|, go to |trace| and leave a line for
  /// standard error in |exits|; every wait looks at |exits| for a
  /// termination signal.
  /// The port reads the time and sleeps through |clock|.
  PacedPort(SerialLayer& layer, Trace& trace, ExitChain& exits, int index, uint32_t rate,
            std::string name, int line_factor, Clock& clock = MachineClock());
  explicit PacedPort(const PortRequest& request)
      : PacedPort(request.layer, request.trace, request.exits, request.index, request.rate,
                  request.name, request.line_factor) {}

  // --- Device hooks. ---
  /// The descriptor that the wait polls for input (POLLIN), for room
  /// (POLLOUT) and for the device's end (POLLHUP, POLLERR, POLLNVAL).
  virtual int DeviceFd() const = 0;
  /// read(2) and write(2) on the device: a count, 0 when the far side has
  /// gone (reading) or took nothing (writing), -1 with errno (EAGAIN: not
  /// now).
  virtual ssize_t DeviceRead(uint8_t* at, size_t count) = 0;
  virtual ssize_t DeviceWrite(const uint8_t* at, size_t count) = 0;
  /// Bytes the device still holds for the line, or -1 when it cannot tell
  /// (it is never asked again). A failure calls Lose and gives 0.
  virtual long DeviceOutputQueue() = 0;
  /// Throws away what the device holds of the received bytes.
  virtual void DiscardDeviceInput() = 0;
  /// True when the descriptor's readiness shows all the input there is, so
  /// that a wait that saw none needs no read (a tty). False where the device
  /// keeps input of its own or must be read to notice a silent peer (a serial
  /// server): it is read once a wake-up.
  virtual bool PollShowsAllInput() const { return true; }
  /// How a report says that the far side went away.
  virtual std::string HangUpText() const { return "the device hung up"; }
  /// True when a read or write failing with |error| means that the far side
  /// went away (a terminal's EIO), so the report says so before the reason.
  virtual bool IsHangUpError(int error) const { return error == EIO; }
  /// What a read or write failing with |error| means (the system's words).
  virtual std::string DeviceErrorText(int error) const;

  // --- For the device class. ---
  /// Above |full| waiting bytes the port stops reading, so the device's own
  /// flow control holds the modem, until fewer than |resume| wait.
  void SetFlowThresholds(int full, int resume);
  /// The device failed in |call| with |error|; 0 means the far side hung up.
  /// Reports it once: SerialStatus, the trace, a line for standard error.
  void Lose(const char* call, int error);
  /// Sets SerialStatus to kSerialLineLost again.
  void ReassertLoss();
  /// Drops both queues (the device is being shut).
  void ClearQueues();

  SerialLayer& layer() { return layer_; }
  Trace& trace() { return trace_; }

 private:
  // A fixed ring of kPortBufferSize bytes.
  class Queue {
   public:
    size_t size() const { return size_; }
    size_t room() const { return kPortBufferSize - size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }
    void push(uint8_t byte) {
      bytes_[(head_ + size_) % kPortBufferSize] = byte;
      ++size_;
    }
    uint8_t pop() {
      uint8_t byte = bytes_[head_];
      head_ = (head_ + 1) % kPortBufferSize;
      --size_;
      return byte;
    }
    // The oldest bytes that lie in one piece, and dropping them.
    const uint8_t* front(size_t& count) const {
      count = head_ + size_ <= kPortBufferSize ? size_ : kPortBufferSize - head_;
      return &bytes_[head_];
    }
    // Copies the oldest |count| bytes, which may wrap round the end.
    void CopyFront(uint8_t* to, size_t count) const {
      size_t first = std::min(count, kPortBufferSize - head_);
      std::copy_n(&bytes_[head_], first, to);
      std::copy_n(&bytes_[0], count - first, to + first);
    }
    void drop(size_t count) {
      head_ = (head_ + count) % kPortBufferSize;
      size_ -= count;
    }
    // The free space after the newest byte that lies in one piece, and
    // taking it into the queue.
    uint8_t* back(size_t& count) {
      size_t tail = (head_ + size_) % kPortBufferSize;
      count = tail >= head_ && size_ < kPortBufferSize ? kPortBufferSize - tail : room();
      return &bytes_[tail];
    }
    void grow(size_t count) { size_ += count; }

   private:
    std::array<uint8_t, kPortBufferSize> bytes_{};
    size_t head_ = 0;
    size_t size_ = 0;
  };

  // Moves what can move at |now_ns| between the device and the queues.
  void Pump(int64_t now_ns);
  void PumpInput();
  // Hands the device a block when it has room for one; with |whole_blocks|
  // false also less, when that is all the queue holds.
  void PumpOutput(int64_t now_ns, bool whole_blocks);
  // From |now_ns|, sleeps until |until_ns| at the latest: until input comes (while the
  // input queue takes it), the device has room again or is due more output,
  // |also| has something, the device hangs up or a signal comes; with
  // |drain| also until the line has carried the last byte handed over. Then
  // pumps and looks for a termination signal.
  void Wait(int64_t now_ns, int64_t until_ns, WakeSource also, bool drain);
  // The device took less than it was given: it is tried again in a block's
  // line time.
  void DeviceFull(int64_t now_ns);
  // Bytes the device still holds for the line (0 where it cannot tell),
  // asked once a wake-up and counted on from there by the bytes written.
  size_t DeviceHeld(int64_t now_ns);
  // True when the device has been looked at (at |looked_ns|) since the last
  // wake-up and less than kDeviceRecheckNs ago.
  bool LookedThisWake(uint64_t looked_wake, int64_t looked_ns, int64_t now_ns) const;

  SerialLayer& layer_;
  Trace& trace_;
  ExitChain& exits_;
  Clock& clock_;
  int index_;
  uint32_t rate_;
  std::string name_;
  LinePace pace_;
  Queue input_;
  Queue output_;
  std::array<uint8_t, kPortBufferSize> staging_{};  // a block that wraps in output_
  size_t full_ = kPortBufferSize;
  size_t resume_ = kPortBufferSize;
  bool holding_ = false;
  bool lost_ = false;
  bool device_full_ = false;        // the last write found no room for all
  int64_t retry_ns_ = 0;            // when a full device is tried again
  bool knows_output_queue_ = true;  // DeviceOutputQueue answers
  size_t last_held_ = 0;            // what the device held at the last drain wait
  uint64_t handed_ = 0;             // bytes the device took since the open
  uint64_t wakes_ = 1;              // waits ended so far, from 1
  uint64_t read_wake_ = 0;          // the wake-up in which the device was last read
  int64_t read_ns_ = 0;             // and when
  uint64_t held_wake_ = 0;          // the wake-up in which the device's queue was asked
  int64_t held_ns_ = 0;             // and when
  size_t held_ = 0;                 // what it said, plus what was written since
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_PACED_PORT_H_
