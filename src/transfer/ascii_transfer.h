// The ASCII file transfer: sends a file to a port as it stands, byte for
// byte, with a status routine and an abort routine.
#ifndef KAVRO_TRANSFER_ASCII_TRANSFER_H_
#define KAVRO_TRANSFER_ASCII_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"

namespace kavro {

inline constexpr int kAsciiTransferKind = 8;
/// The file is read, handed to the port and reported in blocks of this size.
inline constexpr size_t kTransferBlockSize = 60;
/// The file is read this much at a time, and handed over a block at a time.
inline constexpr size_t kTransferReadAhead = 4096;
/// The longest wait for room in the output queue, and for it to drain.
inline constexpr uint32_t kTransferWaitTicks = 1092;
/// The longest time between two progress calls while a transfer waits.
inline constexpr uint32_t kTransferStatusTicks = 91;
/// The longest file name a transfer takes.
inline constexpr size_t kTransferNameLength = 79;

class AsciiTransfer;
using StatusRoutine = std::function<void(AsciiTransfer* handle, bool starting, bool ending)>;

/// Makes ASCII transfers for the ports of |serial|. Transfers read their file
/// through |files|, time their waits on |clock| and set the layer's
/// SerialStatus. While a transfer waits, it ends the run when a termination
/// signal has arrived (|exits| may be null).
class TransferLayer {
 public:
  TransferLayer(SerialLayer& serial, Clock& clock, FileSystem& files, ExitChain* exits);
  ~TransferLayer();

  /// A new transfer for |port| into |handle|, SerialStatus 0. Null with
  /// SerialStatus 8 when memory ran out; null with SerialStatus 1 when |port|
  /// is null.
  void CreateAsciiTransfer(AsciiTransfer*& handle, SerialPort* port);
  /// |routine| becomes |port|'s abort routine; true from it ends a transfer.
  /// A transfer's waits also wake for what |wake| names (the keyboard), so
  /// that the routine sees a key at once.
  void AttachAbortRoutine(SerialPort* port, std::function<bool()> routine,
                          std::function<WakeSource()> wake = nullptr);
  /// |routine| is called at the start of each transmit (starting true), once
  /// the file is found, once it is open, after each block and at least every
  /// 91 ticks while the transfer waits (both false), and once at its end
  /// (ending true), also when the transfer fails.
  void AttachStatusRoutine(AsciiTransfer* handle, StatusRoutine routine);
  /// The file that the next transmit sends: the exact name in the current
  /// directory, or else an entry that matches it ignoring case. A name longer
  /// than 79 characters is refused: the next transmit finds no file.
  void SetSendFileName(AsciiTransfer* handle, const std::string& name);
  /// The next transmit sends |file| (read from its start, left open) in
  /// place of a file looked up by name; |name| names it in FailureText. The
  /// caller keeps |file| until the transfer is released.
  void SetSendFile(AsciiTransfer* handle, File* file, const std::string& name);
  /// After a failed transmit, what failed in words for the user: the file
  /// and the system's reason, or the wait that ran out. Empty after a
  /// transmit that succeeded, was aborted, or lost its line (the port says
  /// why itself).
  std::string FailureText(AsciiTransfer* handle) const;
  /// Sends the file in 60-byte blocks, every byte as it stands, then waits for
  /// the output to drain; returns when the transfer has ended. SerialStatus is
  /// 0 when the whole file was sent and has drained. Otherwise it is
  /// kSerialFileNotFound, kSerialFileError, kSerialTimedOut (no room, or no
  /// drain, within 1092 ticks), kSerialAborted (the abort routine said true),
  /// or the port's own failure (kSerialLineLost when the device hung up).
  void RunTransmit(AsciiTransfer* handle);
  /// Frees the transfer and clears |handle|. A null handle is accepted.
  void ReleaseAsciiTransfer(AsciiTransfer*& handle);

  /// kAsciiTransferKind.
  int TransferKind(AsciiTransfer* handle) const;
  /// Bytes handed to the port less those still waiting in its output queue
  /// (the bytes handed over while fewer than 60 wait); never below 0.
  int64_t TransferredCount(AsciiTransfer* handle) const;
  /// Bytes of this transmit that the port handed on to its device: what the
  /// far end may have received. The transmit ends with a byte still queued
  /// at most, which leaves later: HandedTally asks again after the release.
  int64_t HandedCount(AsciiTransfer* handle) const;
  /// What HandedCount asks, kept past the transfer's release: the port hands
  /// its queue on in order, so any byte handed after the transmit's first
  /// means the transmit's bytes before it went too. Valid while |port| stays
  /// open.
  struct HandedTally {
    const SerialPort* port = nullptr;
    uint64_t before = 0;  // the port's BytesHanded when the transmit began
    int64_t sent = 0;     // the transmit's bytes given to the port
    int64_t Count() const;
  };
  HandedTally Tally(AsciiTransfer* handle) const;
  /// The file's size less TransferredCount, never below 0; 0 before the file
  /// is open.
  int64_t RemainingCount(AsciiTransfer* handle) const;
  /// The same, from a TransferredCount already asked for: the port is not
  /// asked again.
  int64_t RemainingCount(AsciiTransfer* handle, int64_t transferred) const;
  /// The name of a transfer kind, at most 10 characters: "Ascii" for 8, empty
  /// for a kind this layer does not know.
  static std::string ProtocolName(int kind);

  /// Makes the next CreateAsciiTransfer run out of memory (for tests).
  void FailNextCreation() { fail_next_creation_ = true; }

 private:
  uint16_t Transmit(AsciiTransfer& transfer);

  SerialLayer& serial_;
  Clock& clock_;
  FileSystem& files_;
  ExitChain* exits_;
  bool fail_next_creation_ = false;
  std::vector<std::unique_ptr<AsciiTransfer>> transfers_;  // not yet released
};

}  // namespace kavro

#endif  // KAVRO_TRANSFER_ASCII_TRANSFER_H_
