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

// One transmit under way (below); a class of this file alone.
class Transmission;

class AsciiTransfer {
 public:
  explicit AsciiTransfer(SerialPort& port) : port_(port) {}

 private:
  friend class TransferLayer;
  friend class Transmission;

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
    static_cast<void>(transfer.file_->Close());  // read only: nothing can be lost
    transfer.file_.reset();
  }
  if (status == kSerialTimedOut) {
    transfer.failure_ = "the line took no more bytes of " + transfer.name_ + " for 60 s";
  }
  serial_.SetSerialStatus(status);
  if (transfer.status_) transfer.status_(handle, false, true);
}

// One transmit under way: its step, its block and its two timers. Each pass
// of Run does one short step, so that the abort routine and the display get
// their turn between any two pieces of work, also while the line holds the
// transfer.
class Transmission {
 public:
  Transmission(AsciiTransfer& transfer, SerialLayer& serial, Clock& clock, FileSystem& files,
               ExitChain* exits)
      : transfer_(transfer), serial_(serial), clock_(clock), files_(files), exits_(exits) {}

  // The transmit's status: kSerialOk once the whole file has drained.
  uint16_t Run();

 private:
  enum class Step { kFind, kOpen, kRead, kWaitRoom, kHand, kDrain };
  // A step's outcome: go on, or end the transmit with a status.
  using Outcome = std::optional<uint16_t>;

  // What every pass looks at first: a signal, the abort key, the display,
  // the line.
  Outcome BetweenSteps();
  Outcome Find();
  Outcome Open();
  Outcome Read();
  Outcome WaitRoom();
  void Hand();
  Outcome Drain();
  // One pass of the wait for room or for the drain: arms its timer at the
  // first, fails once it has run out, and sleeps.
  Outcome AwaitPort();
  // Fills the block from the read-ahead buffer, reading the file as it
  // empties; a short read is followed up until the block is full or the
  // file has ended.
  Outcome FillBlock();
  // Arms |timer| at this wake-up's time, and gives where it runs out.
  void Arm(EventTimer& timer, uint32_t ticks, int64_t& end) {
    ArmTimerAt(clock_, timer, ticks, now_ns_);
    end = TimerEndNs(clock_, timer, now_ns_);
  }
  // Sleeps in the port until |until_ns| at the latest, then takes the time
  // of the new wake-up.
  void Sleep(int64_t until_ns) {
    transfer_.port_.Idle(until_ns);
    now_ns_ = clock_.NowNs();
  }
  uint16_t FileFailed(const char* call, int error) {
    transfer_.failure_ = std::string(call) + "(" + found_ + "): " + std::strerror(error);
    return kSerialFileError;
  }

  AsciiTransfer& transfer_;
  SerialLayer& serial_;
  Clock& clock_;
  FileSystem& files_;
  ExitChain* exits_;
  Step step_ = Step::kFind;
  std::string found_;
  std::array<uint8_t, kTransferBlockSize> block_{};
  size_t block_length_ = 0;
  bool last_block_ = false;
  bool status_due_ = false;
  // The time of this wake-up, read when the transmit starts and after each
  // sleep, which every look at the timers until the next sleep shares:
  // between two sleeps the transfer only hands blocks over, far quicker than
  // a tick.
  int64_t now_ns_ = 0;
  // The wait for room or for the drain has begun: a block that finds room
  // at once never arms it.
  bool waiting_ = false;
  EventTimer wait_timer_;
  EventTimer status_timer_;
  // The ends of both timers, where the waits sleep until at the latest, and
  // where they run out (the first moment at which TimerExpired says so).
  int64_t wait_end_ = 0;
  int64_t status_end_ = 0;
};

uint16_t Transmission::Run() {
  now_ns_ = clock_.NowNs();
  Arm(status_timer_, kTransferStatusTicks, status_end_);
  for (;;) {
    Outcome outcome = BetweenSteps();
    if (outcome) return *outcome;
    switch (step_) {
      case Step::kFind:
        outcome = Find();
        break;
      case Step::kOpen:
        outcome = Open();
        break;
      case Step::kRead:
        outcome = Read();
        break;
      case Step::kWaitRoom:
        outcome = WaitRoom();
        break;
      case Step::kHand:
        Hand();
        break;
      case Step::kDrain:
        outcome = Drain();
        break;
    }
    if (outcome) return *outcome;
  }
}

Transmission::Outcome Transmission::BetweenSteps() {
  if (exits_ != nullptr) exits_->CheckSignals();
  const std::function<bool()>& abort = transfer_.port_.abort_routine();
  if (abort && abort()) return kSerialAborted;
  if (status_due_ || now_ns_ >= status_end_) {
    status_due_ = false;
    if (transfer_.status_) transfer_.status_(&transfer_, false, false);
    Arm(status_timer_, kTransferStatusTicks, status_end_);
  }
  // The port reports a device that failed or hung up here; nothing sent
  // after that would reach the modem.
  if (uint16_t line = serial_.SerialStatus(); line != kSerialOk) return line;
  return std::nullopt;
}

Transmission::Outcome Transmission::Find() {
  std::optional<std::string> entry;
  if (transfer_.given_ != nullptr) {
    entry = transfer_.name_;
  } else if (!transfer_.name_refused_) {
    entry = files_.FindFile(transfer_.name_);
  }
  if (!entry) {
    transfer_.failure_ = "no file " + transfer_.name_ + " to send";
    return kSerialFileNotFound;
  }
  found_ = *entry;
  status_due_ = true;
  step_ = Step::kOpen;
  return std::nullopt;
}

Transmission::Outcome Transmission::Open() {
  // A file held open from its making is read from its start; one found by
  // name is opened now.
  File* file = transfer_.given_;
  if (file != nullptr) {
    Result<int64_t> at = file->Seek(0);
    if (!at) return FileFailed("lseek", at.failure().error);
  } else {
    OpenedFile opened = files_.OpenRead(found_);
    if (!opened) return FileFailed("open", opened.failure().error);
    transfer_.file_ = std::move(*opened);
    file = transfer_.file_.get();
  }
  transfer_.reading_ = file;
  Result<int64_t> size = file->Size();
  if (!size) return FileFailed("fstat", size.failure().error);
  transfer_.size_ = *size;
  status_due_ = true;
  step_ = Step::kRead;
  return std::nullopt;
}

Transmission::Outcome Transmission::FillBlock() {
  // A few kilobytes of the file are held at a time, not a read call a block.
  block_length_ = 0;
  AsciiTransfer& t = transfer_;
  while (block_length_ < block_.size()) {
    if (t.ahead_at_ == t.ahead_end_) {
      Result<int64_t> got = t.reading_->Read(t.ahead_.data(), t.ahead_.size());
      if (!got) return FileFailed("read", got.failure().error);
      if (*got == 0) break;
      t.ahead_at_ = 0;
      t.ahead_end_ = static_cast<size_t>(*got);
    }
    size_t take = std::min(block_.size() - block_length_, t.ahead_end_ - t.ahead_at_);
    std::copy_n(t.ahead_.data() + t.ahead_at_, take, block_.data() + block_length_);
    t.ahead_at_ += take;
    block_length_ += take;
  }
  return std::nullopt;
}

Transmission::Outcome Transmission::Read() {
  if (Outcome failed = FillBlock()) return failed;
  last_block_ = block_length_ < block_.size();
  waiting_ = false;
  step_ = block_length_ == 0 ? Step::kDrain : Step::kWaitRoom;
  return std::nullopt;
}

// Both waits sleep in the port until its queue has moved on (room for more,
// or the line has carried the last byte), a key comes for the abort
// routine, or one of the timers runs out.
Transmission::Outcome Transmission::WaitRoom() {
  if (transfer_.port_.OutputRoom() > kTransferBlockSize) {
    step_ = Step::kHand;
    return std::nullopt;
  }
  return AwaitPort();
}

void Transmission::Hand() {
  transfer_.port_.PutBytes(block_.data(), block_length_);
  transfer_.sent_ += static_cast<int64_t>(block_length_);
  status_due_ = true;
  if (last_block_) {
    waiting_ = false;
    step_ = Step::kDrain;
  } else {
    step_ = Step::kRead;
  }
}

Transmission::Outcome Transmission::Drain() {
  if (transfer_.port_.OutputWaiting() <= 1) return kSerialOk;
  return AwaitPort();
}

Transmission::Outcome Transmission::AwaitPort() {
  if (!waiting_) {
    Arm(wait_timer_, kTransferWaitTicks, wait_end_);
    waiting_ = true;
  } else if (now_ns_ >= wait_end_) {
    return kSerialTimedOut;
  }
  Sleep(std::min(wait_end_, status_end_));
  return std::nullopt;
}

uint16_t TransferLayer::Transmit(AsciiTransfer& transfer) {
  // The transfer wakes twenty times a second, and every other call in it
  // returns at once (the screen's writes never wait within the critical
  // span): the signals that end a run are let in by each sleep alone.
  std::optional<SignalsHeldBetweenSleeps> hold;
  if (exits_ != nullptr && exits_->in_critical_span()) hold.emplace();
  return Transmission(transfer, serial_, clock_, files_, exits_).Run();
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

int64_t TransferLayer::HandedTally::Count() const {
  if (port == nullptr) return 0;
  const uint64_t handed = port->BytesHanded() - before;
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(sent), handed));
}

TransferLayer::HandedTally TransferLayer::Tally(AsciiTransfer* handle) const {
  if (handle == nullptr) return {};
  return {&handle->port_, handle->handed_before_, handle->sent_};
}

int64_t TransferLayer::HandedCount(AsciiTransfer* handle) const { return Tally(handle).Count(); }

int64_t TransferLayer::RemainingCount(AsciiTransfer* handle) const {
  return RemainingCount(handle, TransferredCount(handle));
}

int64_t TransferLayer::RemainingCount(AsciiTransfer* handle, int64_t transferred) const {
  if (handle == nullptr) return 0;
  return std::max<int64_t>(0, handle->size_ - transferred);
}

std::string TransferLayer::ProtocolName(int kind) {
  return kind == kAsciiTransferKind ? "Ascii" : "";
}

}  // namespace kavro
