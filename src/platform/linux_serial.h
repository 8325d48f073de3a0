// The serial layer on Linux: COM ports are tty devices (a UART, a USB
// adapter, a network serial server's tty, a pseudo-terminal).
#ifndef KAVRO_PLATFORM_LINUX_SERIAL_H_
#define KAVRO_PLATFORM_LINUX_SERIAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/line_settings.h"
#include "platform/serial.h"

namespace kavro {

class ExitChain;
class Trace;
class LinuxSerialLayer;

/// The device of COM |index| + 1: the value of KAVRO_COM<n> when it is set
/// (empty or "none": no such COM), /dev/ttyS<index> otherwise.
std::string ComDeviceFromEnvironment(int index);

/// One open COM port. The layer's own queues of kPortBufferSize bytes stand
/// between the program and the device; bytes move between them whenever the
/// program calls in. Output is handed to the device no faster than the line
/// carries it, so that OutputWaiting tells what the modem has not had yet on
/// any device. After the device fails (it hangs up, is unplugged, reports an
/// error) the port takes and gives nothing: output is dropped, OutputWaiting
/// is 0, OutputRoom is full, CharWaiting is false, and SerialStatus says
/// kSerialLineLost after every call.
class LinuxSerialPort : public SerialPort {
 public:
  int Index() const override { return index_; }
  uint32_t Rate() const override { return rate_; }

  /// Linux knows one RTS/CTS switch for both directions: either option turns
  /// it on. Above |full| waiting bytes the port stops reading, and the
  /// kernel's flow control holds the modem until fewer than |resume| wait.
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override;
  void SetDtr(bool raised) override;
  void SetRts(bool raised) override;
  void FlushInput() override;
  void SendText(std::string_view text) override;
  bool CharWaiting() override;
  uint8_t ReadChar() override;
  size_t OutputWaiting() override;
  size_t OutputRoom() override;
  void PutByte(uint8_t byte) override;
  void Idle() override;

  /// The rate the line really runs at, in bits per second: the programmed
  /// rate times the factor of a 2- or 4-times PC port.
  int64_t LineRate() const { return line_rate_; }
  /// Received bytes waiting in the input queue.
  size_t InputWaiting() const { return input_.size(); }
  bool lost() const { return lost_; }
  /// "COM1 /dev/ttyS0": how reports and the trace name the port.
  const std::string& name() const { return name_; }

  ~LinuxSerialPort() override;

 private:
  friend class LinuxSerialLayer;

  // Paces the device by a line |line_factor| times the programmed rate.
  void PaceLine(int line_factor);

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

  LinuxSerialPort(LinuxSerialLayer& layer, int index, uint32_t rate, int fd, std::string name,
                  const LineSettings& found, const LineSettings& set, int line_factor);

  // Moves what can move now between the device and the queues.
  void Pump();
  void PumpInput();
  void PumpOutput(int64_t now_ns);
  // Waits at most |max_ns| for input, for room at the device, or for the
  // line to be ready for more; then pumps and looks for a termination signal.
  void Wait(int64_t max_ns);
  // Bytes the kernel still holds for the line (0 where it cannot tell).
  size_t DeviceOutputQueue();
  size_t BytesNotYetDue(int64_t now_ns) const;
  bool SetModemLine(int line, bool raised);
  // The device failed in |call|; |error| 0 means the far side hung up.
  void Lose(const char* call, int error);
  void ReassertLoss();
  // Puts the line back as it was found and gives up the device.
  void Shut();

  LinuxSerialLayer& layer_;
  int index_;
  uint32_t rate_;
  int fd_;
  std::string name_;
  LineSettings found_;
  LineSettings set_;
  Queue input_;
  Queue output_;
  size_t full_ = kPortBufferSize;
  size_t resume_ = kPortBufferSize;
  bool holding_ = false;
  bool lost_ = false;
  bool device_full_ = false;        // the last write found no room (EAGAIN)
  bool kernel_holding_ = false;     // the kernel holds a lead's worth already
  bool knows_output_queue_ = true;  // TIOCOUTQ answers
  bool has_modem_lines_ = true;     // a pseudo-terminal has none
  int64_t line_rate_ = 0;           // bits per second on the line
  int64_t byte_ns_;                 // line time of one byte, 10 bits
  int64_t lead_ns_;                 // how far ahead of the line bytes go
  size_t kernel_cap_;               // most bytes left with the kernel at once
  int64_t line_free_ns_ = 0;        // when the line has carried all handed bytes
};

/// The serial layer: COM 1 to COM 4 named by |device_of| (an empty name: no
/// such COM). Every open, close, byte and failure goes to |trace|; a port
/// that cannot be opened or that fails while open leaves one line for
/// standard error in |exits|, and every wait looks at |exits| for a
/// termination signal. The program's main installs CloseAll as an exit
/// routine; the destructor also closes what is still open.
class LinuxSerialLayer : public SerialLayer {
 public:
  using DeviceNamer = std::function<std::string(int index)>;

  LinuxSerialLayer(ExitChain& exits, Trace& trace,
                   DeviceNamer device_of = ComDeviceFromEnvironment);
  ~LinuxSerialLayer() override;

  /// Opens the device non-blocking, without becoming its controlling
  /// terminal, locked against every other user, raw 8N1 at |rate| (read back:
  /// it must match), DTR and RTS raised where the device has modem lines.
  /// Null and kSerialOpenFailed when it cannot, with a report that names the
  /// device and the reason.
  SerialPort* OpenPort(int index, uint32_t rate) override;
  void ClosePort(SerialPort*& port) override;
  /// True when COM n names a character device and, for an 8250-style port
  /// (ttyS*), the kernel found a UART behind it. Opens nothing.
  bool BiosListsPort(uint16_t base_address) override;
  void SetLineFactor(int factor) override;
  void CloseAll() override;

  /// Where BiosListsPort looks up a ttyS port's UART (/sys/class/tty).
  void set_sysfs_tty_dir(std::string dir) { sysfs_tty_dir_ = std::move(dir); }

  ExitChain& exits() { return exits_; }
  Trace& trace() { return trace_; }

 private:
  void FailOpen(const std::string& name, uint32_t rate, const std::string& reason);

  ExitChain& exits_;
  Trace& trace_;
  DeviceNamer device_of_;
  std::string sysfs_tty_dir_ = "/sys/class/tty";
  int line_factor_ = 1;
  int last_closed_index_ = -1;
  std::vector<std::unique_ptr<LinuxSerialPort>> open_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_LINUX_SERIAL_H_
