// Sends a file to the modem exactly as it stands, with progress and abort
// checks between bytes.
#include "transfer/ascii_transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "platform/time/timer.h"

namespace kavro {

class AsciiTransfer {
 public:
  explicit AsciiTransfer(SerialPort& port) : port_(port) {}

 private:
  friend class TransferLayer;

  SerialPort& port_;
  StatusRoutine status_;
  std::string name_;
  bool name_refused_ = false;
  std::unique_ptr<File> file_;  // open only while a transmit runs
  File* given_ = nullptr;       // the caller's open file, when SetSendFile gave one
  File* reading_ = nullptr;     // the file the transmit reads: given_ or file_
  std::string failure_;         // why the last transmit failed
  int64_t sent_ = 0;            // bytes handed to the port
  uint64_t handed_before_ = 0;  // the port's BytesHanded when the transmit began
  int64_t size_ = 0;            // the file's size, 0 until it is open
  std::array<uint8_t, kTransferReadAhead> ahead_{};  // read from the file, not yet handed over
  size_t ahead_at_ = 0;
  size_t ahead_end_ = 0;
};

TransferLayer::TransferLayer(SerialLayer& serial, Clock& clock, FileSystem& files, ExitChain* exits)
    : serial_(serial), clock_(clock), files_(files), exits_(exits) {}

TransferLayer::~TransferLayer() = default;

void TransferLayer::CreateAsciiTransfer(AsciiTransfer*& handle, SerialPort* port) {
  handle = nullptr;
  if (port == nullptr) {
    serial_.SetSerialStatus(kSerialOpenFailed);
    return;
  }
  if (fail_next_creation_) {
    fail_next_creation_ = false;
    serial_.SetSerialStatus(kSerialNoMemory);
    return;
  }
  try {
    transfers_.push_back(std::make_unique<AsciiTransfer>(*port));
  } catch (const std::bad_alloc&) {
    serial_.SetSerialStatus(kSerialNoMemory);
    return;
  }
  handle = transfers_.back().get();
  serial_.SetSerialStatus(kSerialOk);
}

void TransferLayer::AttachAbortRoutine(SerialPort* port, std::function<bool()> routine,
                                       std::function<WakeSource()> wake) {
  if (port != nullptr) port->SetAbortRoutine(std::move(routine), std::move(wake));
}

void TransferLayer::AttachStatusRoutine(AsciiTransfer* handle, StatusRoutine routine) {
  if (handle != nullptr) handle->status_ = std::move(routine);
}

void TransferLayer::SetSendFileName(AsciiTransfer* handle, const std::string& name) {
  if (handle == nullptr) return;
  // A longer name would have to be cut, and the cut name could be another
  // file: refuse it rather than send the wrong one.
  handle->name_refused_ = name.empty() || name.size() > kTransferNameLength;
  handle->name_ = handle->name_refused_ ? std::string() : name;
}

void TransferLayer::SetSendFile(AsciiTransfer* handle, File* file, const std::string& name) {
  if (handle == nullptr) return;
  handle->given_ = file;
  handle->name_ = name;
  handle->name_refused_ = file == nullptr;
}

std::string TransferLayer::FailureText(AsciiTransfer* handle) const {
  return handle == nullptr ? std::string() : handle->failure_;
}

void TransferLayer::RunTransmit(AsciiTransfer* handle) {
  if (handle == nullptr) {
    serial_.SetSerialStatus(kSerialOpenFailed);
    return;
  }
  AsciiTransfer& transfer = *handle;
  serial_.SetSerialStatus(kSerialOk);
  transfer.sent_ = 0;
  transfer.handed_before_ = transfer.port_.BytesHanded();
  transfer.size_ = 0;
  transfer.ahead_at_ = transfer.ahead_end_ = 0;
  transfer.failure_.clear();
  if (transfer.status_) transfer.status_(handle, true, false);

  transfer.port_.WatchFarEnd(true);
  uint16_t status = Transmit(transfer);
  transfer.port_.WatchFarEnd(false);

  if (transfer.file_) {
    transfer.file_->Close();  // read only: nothing can be lost
    transfer.file_.reset();
  }
  if (status == kSerialTimedOut) {
    transfer.failure_ = "the line took no more bytes of " + transfer.name_ + " for 60 s";
  }
  serial_.SetSerialStatus(status);
  if (transfer.status_) transfer.status_(handle, false, true);
}

uint16_t TransferLayer::Transmit(AsciiTransfer& transfer) {
  enum class Step { kFind, kOpen, kRead, kWaitRoom, kHand, kDrain };

  SerialPort& port = transfer.port_;
  std::string found;
  std::array<uint8_t, kTransferBlockSize> block;
  size_t block_length = 0;
  bool last_block = false;
  EventTimer wait_timer;
  EventTimer status_timer;
  // The ends of both timers, where the waits sleep until at the latest.
  int64_t wait_end = 0;
  int64_t status_end = 0;
  auto arm = [this](EventTimer& timer, uint32_t ticks, int64_t& end) {
    ArmTimer(clock_, timer, ticks);
    end = TimerEndNs(clock_, timer);
  };
  auto file_failed = [&transfer](const char* call, const std::string& path, int error) {
    transfer.failure_ = std::string(call) + "(" + path + "): " + std::strerror(error);
    return kSerialFileError;
  };
  arm(status_timer, kTransferStatusTicks, status_end);
  bool status_due = false;
  Step step = Step::kFind;

  // One short step a pass: the abort routine and the display get their turn
  // between any two pieces of work, also while the line holds the transfer.
  for (;;) {
    if (exits_ != nullptr) exits_->CheckSignals();
    const std::function<bool()>& abort = port.abort_routine();
    if (abort && abort()) return kSerialAborted;
    if (status_due || TimerExpired(clock_, status_timer)) {
      status_due = false;
      if (transfer.status_) transfer.status_(&transfer, false, false);
      arm(status_timer, kTransferStatusTicks, status_end);
    }
    // The port reports a device that failed or hung up here; nothing sent
    // after that would reach the modem.
    if (uint16_t line = serial_.SerialStatus(); line != kSerialOk) return line;

    switch (step) {
      case Step::kFind: {
        std::optional<std::string> entry;
        if (transfer.given_ != nullptr) {
          entry = transfer.name_;
        } else if (!transfer.name_refused_) {
          entry = files_.FindFile(transfer.name_);
        }
        if (!entry) {
          transfer.failure_ = "no file " + transfer.name_ + " to send";
          return kSerialFileNotFound;
        }
        found = *entry;
        status_due = true;
        step = Step::kOpen;
        break;
      }
      case Step::kOpen: {
        // A file held open from its making is read from its start; one
        // found by name is opened now.
        File* file = transfer.given_;
        if (file != nullptr) {
          IoResult at = file->Seek(0);
          if (!at.ok()) return file_failed("lseek", found, at.error);
        } else {
          OpenResult opened = files_.OpenRead(found);
          if (opened.file == nullptr) return file_failed("open", found, opened.error);
          transfer.file_ = std::move(opened.file);
          file = transfer.file_.get();
        }
        transfer.reading_ = file;
        IoResult size = file->Size();
        if (!size.ok()) return file_failed("fstat", found, size.error);
        transfer.size_ = size.value;
        status_due = true;
        step = Step::kRead;
        break;
      }
      case Step::kRead: {
        // A few kilobytes of the file are held at a time, not a read call a
        // block; a short read is followed up until the block is full or the
        // file has ended.
        block_length = 0;
        while (block_length < block.size()) {
          if (transfer.ahead_at_ == transfer.ahead_end_) {
            IoResult got = transfer.reading_->Read(transfer.ahead_.data(), transfer.ahead_.size());
            if (!got.ok()) return file_failed("read", found, got.error);
            if (got.value == 0) break;
            transfer.ahead_at_ = 0;
            transfer.ahead_end_ = static_cast<size_t>(got.value);
          }
          size_t take =
              std::min(block.size() - block_length, transfer.ahead_end_ - transfer.ahead_at_);
          std::copy_n(transfer.ahead_.data() + transfer.ahead_at_, take,
                      block.data() + block_length);
          transfer.ahead_at_ += take;
          block_length += take;
        }
        last_block = block_length < block.size();
        arm(wait_timer, kTransferWaitTicks, wait_end);
        step = block_length == 0 ? Step::kDrain : Step::kWaitRoom;
        break;
      }
      // Both waits sleep in the port until its queue has moved on (room
      // for more, or the line has carried the last byte), a key comes for
      // the abort routine, or one of the timers runs out.
      case Step::kWaitRoom:
        if (port.OutputRoom() > kTransferBlockSize) {
          step = Step::kHand;
        } else if (TimerExpired(clock_, wait_timer)) {
          return kSerialTimedOut;
        } else {
          port.Idle(std::min(wait_end, status_end));
        }
        break;
      case Step::kHand:
        for (size_t i = 0; i < block_length; ++i) {
          port.PutByte(block[i]);
          ++transfer.sent_;
        }
        status_due = true;
        if (last_block) {
          arm(wait_timer, kTransferWaitTicks, wait_end);
          step = Step::kDrain;
        } else {
          step = Step::kRead;
        }
        break;
      case Step::kDrain:
        if (port.OutputWaiting() <= 1) return kSerialOk;
        if (TimerExpired(clock_, wait_timer)) return kSerialTimedOut;
        port.Idle(std::min(wait_end, status_end));
        break;
    }
  }
}

void TransferLayer::ReleaseAsciiTransfer(AsciiTransfer*& handle) {
  auto it =
      std::find_if(transfers_.begin(), transfers_.end(),
                   [&](const std::unique_ptr<AsciiTransfer>& t) { return t.get() == handle; });
  if (it != transfers_.end()) transfers_.erase(it);
  handle = nullptr;
}

int TransferLayer::TransferKind(AsciiTransfer*) const { return kAsciiTransferKind; }

int64_t TransferLayer::TransferredCount(AsciiTransfer* handle) const {
  if (handle == nullptr) return 0;
  int64_t waiting = static_cast<int64_t>(handle->port_.OutputWaiting());
  if (waiting < static_cast<int64_t>(kTransferBlockSize)) return handle->sent_;
  return std::max<int64_t>(0, handle->sent_ - waiting);
}

int64_t TransferLayer::HandedCount(AsciiTransfer* handle) const {
  if (handle == nullptr) return 0;
  const uint64_t handed = handle->port_.BytesHanded() - handle->handed_before_;
  return std::min<int64_t>(handle->sent_, static_cast<int64_t>(handed));
}

int64_t TransferLayer::RemainingCount(AsciiTransfer* handle) const {
  if (handle == nullptr) return 0;
  return std::max<int64_t>(0, handle->size_ - TransferredCount(handle));
}

std::string TransferLayer::ProtocolName(int kind) {
  return kind == kAsciiTransferKind ? "Ascii" : "";
}

}  // namespace kavro
