// The serial communications layer: COM ports and their queues.
#ifndef KAVRO_PLATFORM_SERIAL_SERIAL_H_
#define KAVRO_PLATFORM_SERIAL_SERIAL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/wake_source.h"
#include "platform/serial/serial_device.h"
#include "platform/text.h"

namespace kavro {

inline constexpr size_t kPortBufferSize = 2048;  // each of the two queues

// Values of SerialStatus. Only 0 means success; the upgrade tests against 0,
// and 8 is shown to the user when a transfer cannot be made.
enum SerialStatusValue : uint16_t {
  kSerialOk = 0,
  kSerialOpenFailed = 1,    // the device could not be opened or set up
  kSerialLineLost = 2,      // the device failed or hung up while open
  kSerialTimedOut = 3,      // a transfer found no room, or no drain, in time
  kSerialFileNotFound = 4,  // a transfer's file does not exist
  kSerialFileError = 5,     // a transfer's file could not be opened or read
  kSerialAborted = 6,       // the abort routine ended a transfer
  kSerialNoMemory = 8,      // memory ran out making a transfer
  kSerialBusy = 9,          // another program has the device: the open left it alone
};

/// Whether COM n can be used now, as a look that opens nothing finds it.
struct PortCheck {
  bool usable = false;
  /// The port is set to no device on purpose: there is nothing to say.
  bool absent_on_purpose = false;
  std::string device;  // the device or rfc2217:// name it is set to
  std::string reason;  // why it cannot be used, in the user's words
};

/// Why the last OpenPort failed.
struct OpenFailure {
  int com = 0;         // 1 to 4
  std::string device;  // as PortCheck::device
  std::string reason;  // the call, the system's reason and a hint

  /// The line on standard error that ends a run on this failure:
  /// "kavro-upgrade: cannot open COM2 (/dev/ttyS1): ...", the device as
  /// visible text; "cannot open COM2: ..." for a port set to none.
  std::string Line() const {
    const std::string port = "COM" + std::to_string(com);
    return "kavro-upgrade: cannot open " +
           (device.empty() ? port : port + " (" + VisibleText(device) + ")") + ": " + reason;
  }
};

/// True when a line that runs at |actual| bit/s carries what one at |asked|
/// would: a UART's clock may round the rate, and 1% off still carries every
/// byte.
inline bool RateMatches(uint32_t asked, uint32_t actual) {
  uint64_t off = actual > asked ? actual - asked : asked - actual;
  return off * 100 <= asked;
}

/// One open COM port: 8 data bits, no parity, 1 stop bit, an input and an
/// output queue of 2048 bytes. Operations never end the run: a failure sets
/// the layer's SerialStatus. Only CharWaiting and Idle wait; they sleep until
/// something is due, never past the deadline they are given, and a
/// termination signal ends the run from them. On a lost line (LineLost) they
/// return at once. Deadlines are on the time line of Clock::NowNs
/// (TimerEndNs gives a timer's end on it). The real ports are PacedPort's
/// LinuxSerialPort and Rfc2217Port; the tests' is FakePort
/// (tests/fakes/fake_serial.h).
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  /// The port index, 0 for COM 1 to 3 for COM 4.
  virtual int Index() const = 0;
  /// The rate the port was opened with, in bits per second.
  virtual uint32_t Rate() const = 0;

  /// Flow control: once |full| or more received bytes wait, the modem is held
  /// (RTS lowered when |use_rts|); it may send again when fewer than |resume|
  /// wait. With |require_cts| bytes leave only while the modem raises CTS.
  virtual void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) = 0;
  virtual void SetDtr(bool raised) = 0;
  virtual void SetRts(bool raised) = 0;
  /// Discards every received byte still waiting.
  virtual void FlushInput() = 0;
  /// Queues |text| for sending and returns at once.
  virtual void SendText(std::string_view text) = 0;
  /// True when at least one received byte waits. When none does, sleeps
  /// first until a byte comes, until queued output falls due for the device,
  /// until |until_ns| or until a signal, whichever is first, and then tells.
  virtual bool CharWaiting(int64_t until_ns) = 0;
  /// Takes the oldest waiting byte; call only after CharWaiting said true.
  virtual uint8_t ReadChar() = 0;
  /// True once the line is gone for good: the device hung up, failed or
  /// vanished. Such a port takes and gives nothing any more.
  virtual bool LineLost() const = 0;

  /// Bytes queued or handed to the device that the line has not carried yet.
  virtual size_t OutputWaiting() = 0;
  /// Every byte handed to the device since the port was opened: what a modem
  /// may have received, however much of it the line is known to have carried.
  virtual uint64_t BytesHanded() const = 0;
  /// Room left in the output queue. Never waits.
  virtual size_t OutputRoom() = 0;
  /// Queues one byte for sending.
  virtual void PutByte(uint8_t byte) = 0;
  /// Queues |count| bytes for sending, as PutByte would one by one; a port
  /// may look at its line once for the lot rather than once a byte.
  virtual void PutBytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) PutByte(bytes[i]);
  }
  /// Sleeps until the port's queues change by themselves: queued output
  /// falls due for the device (room then grows), the line has carried the
  /// last byte handed over (the drain), a byte comes, the abort routine's
  /// wake source has something (a key), |until_ns| passes or a signal
  /// arrives, whichever is first. Loops that wait for room or for the drain
  /// call it between their tests.
  virtual void Idle(int64_t until_ns) = 0;

  /// While |on|, output flows steadily (a file transfer), and a port whose
  /// far end can stop unseen (a network server whose buffers take the
  /// bytes) checks now and then that it still takes part; one that has
  /// stopped loses the line. Nothing for a port that needs no such check.
  virtual void WatchFarEnd(bool on) { (void)on; }

  /// Who else has the port's device now, in the user's words ("ModemManager
  /// (pid 812, user root) has it open"): a program that opened it after this
  /// port did, past its locks, as a modem manager running as root may. Empty
  /// when no one else is seen, or where the transport cannot tell (a serial
  /// server). Looks only; touches no line.
  virtual std::string OtherHolders() { return {}; }

  /// The abort routine that a running transfer asks at every step, and what
  /// tells Idle that the routine has something to look at (a key).
  void SetAbortRoutine(std::function<bool()> routine, std::function<WakeSource()> wake = nullptr) {
    abort_routine_ = std::move(routine);
    abort_wake_ = std::move(wake);
  }
  const std::function<bool()>& abort_routine() const { return abort_routine_; }
  /// The abort routine's wake source; none without one.
  WakeSource AbortWake() const { return abort_wake_ ? abort_wake_() : WakeSource{}; }

 private:
  std::function<bool()> abort_routine_;
  std::function<WakeSource()> abort_wake_;
};

/// What the system tells of the device that a COM port is set to, for a
/// report; every text as the system gave it.
struct PortIdentity {
  std::string device;                // the device or network name the COM port is set to
  std::string transport;             // "tty", "rfc2217", "tls"; empty: no device
  std::string tls_version;           // inside TLS, as the last open found: "TLSv1.3"
  std::string tls_cipher;            // "TLS_AES_256_GCM_SHA384"
  std::string peer_subject;          // the server certificate's subject
  std::vector<std::string> by_id;    // /dev/serial/by-id links to it
  std::vector<std::string> by_path;  // /dev/serial/by-path links to it
  bool usb = false;
  std::string vendor_id, product_id, manufacturer, product, serial;
};

/// The layer: opens, closes and lists ports, keeps the table of open ones and
/// the status word of its last operation. Abstract so that the phases can be
/// tested without a device: the real layer is ComPorts (com_ports.h), the
/// tests' is FakeSerialLayer (tests/fakes/fake_serial.h).
class SerialLayer {
 public:
  virtual ~SerialLayer() = default;

  /// Opens COM |index| + 1 at |rate| with DTR and RTS raised, and claims it
  /// against every other program until it is closed. Gives null and a
  /// nonzero SerialStatus when the port cannot be opened (LastOpenFailure
  /// says why): kSerialBusy when another program has the device, which the
  /// layer then leaves alone and reports to no one (the caller says what it
  /// does about it); every other failure leaves a line for standard error.
  /// SerialStatus 0 otherwise.
  virtual SerialPort* OpenPort(int index, uint32_t rate) = 0;
  /// Closes |port| and opens it again at |rate| as ClosePort and OpenPort
  /// would (the line settings put back, DTR and RTS down, then the port set
  /// up anew), but without ever giving up the claim on its device: no other
  /// program can take the port in between. Null on failure, as OpenPort.
  virtual SerialPort* ReopenPort(SerialPort*& port, uint32_t rate) {
    int index = port->Index();
    ClosePort(port);
    return OpenPort(index, rate);
  }
  /// Puts the line settings back as they were before the open, lowers DTR and
  /// RTS, frees the port and clears |port|. A clear handle is accepted.
  virtual void ClosePort(SerialPort*& port) = 0;
  /// Whether the search may use COM |index| + 1 now and, if not, why; opens
  /// nothing. An index outside 0 to 3 is never usable.
  virtual PortCheck CheckPort(int index) = 0;
  /// Tells the layer that the PC port's line runs |factor| times faster than
  /// its programmed rate (1, 2 or 4). From now on the bytes handed to the
  /// device are paced by the faster line: those of the port that is open now,
  /// and those of every port opened later.
  virtual void SetLineFactor(int factor) = 0;
  /// The end-of-program step: closes every port still open.
  virtual void CloseAll() = 0;
  /// Every serial device of the system, with the COM ports that name it.
  /// Opens nothing.
  virtual std::vector<SerialDevice> ListDevices() = 0;
  /// The device behind COM |index| + 1 as the system knows it. Opens nothing.
  virtual PortIdentity DescribePort(int /*index*/) { return PortIdentity{}; }

  uint16_t SerialStatus() const { return status_; }
  void SetSerialStatus(uint16_t status) { status_ = status; }
  const OpenFailure& LastOpenFailure() const { return open_failure_; }
  void SetOpenFailure(OpenFailure failure) { open_failure_ = std::move(failure); }
  /// The COM ports (1 to 4) whose device's holders this user could not all
  /// see when the run opened it (other users' processes are out of its
  /// sight): a program of another user may have had the line unseen.
  const std::vector<int>& UncheckedPorts() const { return unchecked_ports_; }
  void NoteUncheckedPort(int com) {
    if (std::find(unchecked_ports_.begin(), unchecked_ports_.end(), com) ==
        unchecked_ports_.end()) {
      unchecked_ports_.push_back(com);
    }
  }

 private:
  uint16_t status_ = 0;
  OpenFailure open_failure_;
  std::vector<int> unchecked_ports_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_SERIAL_H_
