// The ASCII file transfer: sends a file to a port as it stands, byte for
// byte, with a status routine and an abort routine.
#ifndef KAVRO_PLATFORM_ASCII_TRANSFER_H_
#define KAVRO_PLATFORM_ASCII_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/serial.h"

namespace kavro {

inline constexpr int kAsciiTransferKind = 8;

class AsciiTransfer;
using StatusRoutine = std::function<void(AsciiTransfer* handle, bool starting, bool ending)>;

/// Makes ASCII transfers for the ports of |serial|. Transfers read their file
/// through |files|, time their waits on |clock| and set the layer's
/// SerialStatus.
class TransferLayer {
 public:
  TransferLayer(SerialLayer& serial, Clock& clock, FileSystem& files, ExitChain* exits);
  ~TransferLayer();

  /// A new transfer for |port| into |handle|; null with SerialStatus 8 when
  /// memory ran out.
  void CreateAsciiTransfer(AsciiTransfer*& handle, SerialPort* port);
  /// |routine| becomes |port|'s abort routine; true from it ends a transfer.
  void AttachAbortRoutine(SerialPort* port, std::function<bool()> routine);
  void AttachStatusRoutine(AsciiTransfer* handle, StatusRoutine routine);
  /// The file that the next transmit sends (at most 79 characters).
  void SetSendFileName(AsciiTransfer* handle, const std::string& name);
  /// Sends the file; returns when the transfer has ended. SerialStatus is 0
  /// when the whole file was sent and has drained, nonzero otherwise.
  void RunTransmit(AsciiTransfer* handle);
  /// Frees the transfer and clears |handle|.
  void ReleaseAsciiTransfer(AsciiTransfer*& handle);

  int TransferKind(AsciiTransfer* handle) const;
  int64_t TransferredCount(AsciiTransfer* handle) const;
  int64_t RemainingCount(AsciiTransfer* handle) const;
  /// The name of a transfer kind, at most 10 characters: "Ascii" for 8.
  static std::string ProtocolName(int kind);

  /// Makes the next CreateAsciiTransfer run out of memory (for tests).
  void FailNextCreation() { fail_next_creation_ = true; }

 private:
  SerialLayer& serial_;
  Clock& clock_;
  FileSystem& files_;
  ExitChain* exits_;
  bool fail_next_creation_ = false;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_ASCII_TRANSFER_H_
