// The modem's end of the serial line: the master side of a pseudo-terminal
// whose slave side the program opens as its COM port.
#ifndef KAVRO_MODEM_SIM_PTY_LINE_H_
#define KAVRO_MODEM_SIM_PTY_LINE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace modem_sim {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  /// Opens the master and keeps a descriptor of the slave side of its own,
  /// so that the program closing its port does not hang the line up. The
  /// slave starts raw. The failure names the call that failed.
  kavro::Result<void> Open();
  /// The slave side's device path.
  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  bool open() const { return master_ >= 0; }

  /// Makes |link| a symbolic link to the slave side, atomically replacing a
  /// symbolic link already there; anything else under that name is left
  /// alone and refused.
  kavro::Result<void> MakeLink(const std::string& link);
  /// Removes the link made, if it still points to this line.
  void RemoveLink();

  /// Watches who opens and closes the slave side from now on.
  kavro::Result<void> WatchSessions();
  /// The descriptor that becomes readable when the slave is opened or
  /// closed; -1 when not watching.
  int session_fd() const { return session_fd_; }
  /// Takes the open and close events that have come in.
  void TakeSessionEvents();
  /// Descriptors of the slave side others hold open, as far as seen.
  int others_open() const { return others_open_; }

  /// The rate the program set, in bits per second (0 when unreadable).
  uint32_t Rate();

  /// Reads at most |size| bytes. Gives the count, 0 when none wait, or -1
  /// when the line failed (errno set).
  ssize_t Read(uint8_t* data, size_t size);
  /// Writes at most |size| bytes. Gives the count, 0 when the line takes
  /// none now, or -1 when it failed (errno set).
  ssize_t Write(const uint8_t* data, size_t size);

  /// Holds CTS low: the program's output stops (its writes get EAGAIN).
  kavro::Result<void> HoldCts();
  /// Closes the line on both sides: the program sees a hang-up.
  void Hangup();

 private:
  int master_ = -1;
  int slave_ = -1;
  int session_fd_ = -1;
  int others_open_ = 0;
  std::string slave_path_;
  std::string link_;
  std::string rate_error_;
};

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_PTY_LINE_H_
