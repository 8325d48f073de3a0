// A COM port on a tty device of this machine (a UART, a USB adapter, a
// network serial server's tty, a pseudo-terminal).
#ifndef KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_
#define KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/serial/paced_port.h"
#include "platform/serial/tty/line_settings.h"
#include "platform/serial/tty/port_holders.h"
#include "platform/serial/tty/serial_devices.h"
#include "platform/serial/tty/uucp_lock.h"

namespace kavro {

/// Why the search should leave the tty |device| of COM |index| + 1 alone,
/// empty when it may open it: the device is missing, not a character device
/// of the tty class, an 8250 port without a UART (|sysfs_tty_dir|), closed to
/// the user, the kernel's console, or another process has it (open, locked,
/// or named by a live UUCP lock file: FindDeviceHolders, which names the
/// holders, from |holders| where given). A reason that changing |setting|
/// would cure ends with the advice to set it to the modem's device. Opens
/// nothing (an open raises DTR). Ends the run (|exits|) when a termination
/// signal cuts the look at the holders short.
std::string TtyPassOverReason(const std::string& device, const std::string& setting,
                              const SystemRoots& roots, const std::string& sysfs_tty_dir,
                              HolderSurvey* holders, ExitChain& exits);

/// One open COM port on a tty device (PacedPort: its queues and pace).
/// The device is opened non-blocking; its kernel's RTS/CTS flow control
/// holds the modem when the port stops reading.
class LinuxSerialPort : public PacedPort {
 public:
  /// Opens |request|'s device non-blocking, without becoming its controlling
  /// terminal, locked against every other user, raw 8N1 at the rate (read
  /// back: it must lie within 1%), its input discarded, DTR and RTS raised
  /// where the device has modem lines. The program's own terminal (standard
  /// input, output or error, or the controlling terminal) is refused before
  /// anything is set on it. A failure whose reason names the device, the
  /// call and the system's reason, with a hint, when it cannot; one with no
  /// reason when the device failed as the lines were raised, which the
  /// port's loss has reported already.
  /// A device that another process has open, holds locked or exclusively,
  /// or that a live UUCP lock file names, is left alone: a failure with the
  /// error EBUSY and a reason naming the holders as far as this user can see. The
  /// kernel's console is refused. Otherwise the port also takes a UUCP lock
  /// file where a lock folder lets this user write (KAVRO_LOCK_DIR, or
  /// /var/lock and /run/lock) and removes it when it shuts.
  /// |roots| are where the checks find /sys and /proc.
  static Result<std::unique_ptr<LinuxSerialPort>> Open(const PortRequest& request,
                                                       const SystemRoots& roots);
  /// Shuts |port| as its close would (the line settings back, DTR and RTS
  /// down) but keeps its device open, locked and exclusive, and sets it up
  /// again at |request|'s rate as Open does: no other program can take the
  /// device in between. A failure as Open's when the set-up fails.
  static Result<std::unique_ptr<LinuxSerialPort>> Reopen(std::unique_ptr<LinuxSerialPort> port,
                                                         const PortRequest& request);

  /// Linux knows one RTS/CTS switch for both directions: either option turns
  /// it on. Above |full| waiting bytes the port stops reading, and the
  /// kernel's flow control holds the modem until fewer than |resume| wait.
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override;
  void SetDtr(bool raised) override;
  void SetRts(bool raised) override;
  /// The processes other than this one that have the device open or hold a
  /// lock on it, as far as this user can see them.
  std::string OtherHolders() override;

  ~LinuxSerialPort() override;

 protected:
  int DeviceFd() const override { return fd_; }
  ssize_t DeviceRead(uint8_t* at, size_t count) override;
  ssize_t DeviceWrite(const uint8_t* at, size_t count) override;
  long DeviceOutputQueue() override;
  void DiscardDeviceInput() override;

 private:
  LinuxSerialPort(const PortRequest& request, int fd, const LineSettings& found,
                  const LineSettings& set);

  // Sets up the claimed device |fd| raw at the request's rate, with its
  // |holder_roots| for OtherHolders; closes it on failure (a failure as
  // Open's).
  static Result<std::unique_ptr<LinuxSerialPort>> SetUp(const PortRequest& request, int fd,
                                                        const LineSettings& found,
                                                        std::unique_ptr<UucpLock> lock,
                                                        const HolderRoots& holder_roots);

  bool SetModemLine(int line, bool raised);
  // Puts the line back as it was found and gives up the device, its locks
  // and its lock file.
  void Shut();
  // Puts the line back as it was found (DTR and RTS down) and hands over the
  // device, still open, locked and exclusive; -1 when already shut.
  int Detach();

  int fd_;
  std::string device_;
  LineSettings found_;
  LineSettings set_;
  bool has_modem_lines_ = true;          // a pseudo-terminal has none
  std::unique_ptr<UucpLock> uucp_lock_;  // null or not held: no lock file
  HolderRoots holder_roots_;             // where OtherHolders looks
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_
