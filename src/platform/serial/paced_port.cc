// The queues, pace and trace that every transport shares, written once.
#include "platform/serial/paced_port.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

// The shortest look again at a device that still holds bytes for the line
// once the line should have carried them.
constexpr int64_t kDeviceRecheckNs = int64_t{1000} * 1000;

}  // namespace

PacedPort::PacedPort(SerialLayer& layer, Trace& trace, ExitChain& exits, int index, uint32_t rate,
                     std::string name, int line_factor, Clock& clock)
    : layer_(layer),
      trace_(trace),
      exits_(exits),
      clock_(clock),
      index_(index),
      rate_(rate),
      name_(std::move(name)),
      pace_(rate, line_factor) {}

void PacedPort::SetFlowThresholds(int full, int resume) {
  full_ = static_cast<size_t>(std::clamp(full, 1, static_cast<int>(kPortBufferSize)));
  resume_ = static_cast<size_t>(std::clamp(resume, 0, static_cast<int>(full_)));
}

void PacedPort::ClearQueues() {
  output_.clear();
  input_.clear();
}

void PacedPort::Lose(const char* call, int error) {
  if (lost_) return;
  lost_ = true;
  input_.clear();
  output_.clear();
  holding_ = false;
  // A terminal whose far side has gone answers reads and writes with EIO (a
  // socket with EPIPE or ECONNRESET), and whether poll's hang-up or that
  // error is seen first is down to timing: both are the same loss of the line.
  std::string reason = error == 0             ? HangUpText()
                       : IsHangUpError(error) ? HangUpText() + " (" + DeviceErrorText(error) + ")"
                                              : DeviceErrorText(error);
  layer_.SetSerialStatus(kSerialLineLost);
  trace_.Error(std::string(call) + " " + name_ + ": " + reason);
  exits_.AddReport("kavro-upgrade: lost the line to the modem on " + name_ + ": " + call + ": " +
                   reason);
}

std::string PacedPort::DeviceErrorText(int error) const { return ErrorText(error); }

void PacedPort::ReassertLoss() { layer_.SetSerialStatus(kSerialLineLost); }

bool PacedPort::LookedThisWake(uint64_t looked_wake, int64_t looked_ns, int64_t now_ns) const {
  return looked_wake == wakes_ && now_ns - looked_ns < kDeviceRecheckNs;
}

void PacedPort::Pump(int64_t now_ns) {
  if (lost_) return;
  // Within one wake-up nothing new can be read that the next wait would not
  // see at once; a port that holds the modem back reads as soon as the
  // program has taken enough.
  if (holding_ || !LookedThisWake(read_wake_, read_ns_, now_ns)) PumpInput();
  if (!lost_ && !output_.empty()) PumpOutput(now_ns, false);
}

void PacedPort::PumpInput() {
  if (lost_) return;
  read_wake_ = wakes_;
  read_ns_ = clock_.NowNs();
  if (holding_) {
    if (input_.size() >= resume_) return;
    holding_ = false;
  }
  for (;;) {
    // Past the threshold the bytes stay with the device, whose RTS/CTS flow
    // control holds the modem once its own buffer fills.
    if (input_.size() >= full_) {
      holding_ = true;
      return;
    }
    size_t count;
    uint8_t* at = input_.back(count);
    count = std::min(count, full_ - input_.size());
    ssize_t got = DeviceRead(at, count);
    if (got > 0) {
      trace_.Received(at, static_cast<size_t>(got));
      input_.grow(static_cast<size_t>(got));
      if (static_cast<size_t>(got) < count) return;
      continue;
    }
    if (got == 0) {
      Lose("read", 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) Lose("read", errno);
    return;
  }
}

size_t PacedPort::DeviceHeld(int64_t now_ns) {
  if (!knows_output_queue_ || lost_) return 0;
  if (LookedThisWake(held_wake_, held_ns_, now_ns)) return held_;
  long held = DeviceOutputQueue();
  if (held < 0) {
    knows_output_queue_ = false;
    return 0;
  }
  if (lost_) return 0;
  held_wake_ = wakes_;
  held_ns_ = now_ns;
  held_ = static_cast<size_t>(held);
  return held_;
}

void PacedPort::PumpOutput(int64_t now_ns, bool whole_blocks) {
  // A device that was full is tried again once the line can have carried a
  // block, not at every call: it would take a few bytes each time.
  if (device_full_ && now_ns < retry_ns_) return;
  device_full_ = false;
  while (!output_.empty() && !lost_) {
    // A block at once, however little the device drained since the last
    // write; less only when that is all there is to send (a command), and
    // never while the caller is still handing over bytes one by one.
    size_t least = whole_blocks ? pace_.block() : std::min(pace_.block(), output_.size());
    if (pace_.Room(now_ns) < least) return;
    if (knows_output_queue_) {
      // Bytes the device cannot pass on (the modem holds CTS low) stay here,
      // where the queue's room shows it.
      size_t held = DeviceHeld(now_ns);
      if (lost_) return;
      pace_.DeviceHolds(now_ns, held);
      if (pace_.Room(now_ns) < least) return;
    }
    size_t count = std::min(pace_.Room(now_ns), output_.size());
    size_t piece;
    const uint8_t* at = output_.front(piece);
    if (piece < count) {
      // The block wraps round the end of the ring: one write all the same.
      output_.CopyFront(staging_.data(), count);
      at = staging_.data();
    }
    ssize_t put = DeviceWrite(at, count);
    if (put > 0) {
      held_ += static_cast<size_t>(put);
      handed_ += static_cast<uint64_t>(put);
      trace_.Sent(at, static_cast<size_t>(put));
      output_.drop(static_cast<size_t>(put));
      pace_.Handed(now_ns, static_cast<size_t>(put));
      // A device that took less is full for now: the rest waits for the
      // line to carry a block, not for the next byte of room.
      if (static_cast<size_t>(put) < count) DeviceFull(now_ns);
      return;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno == EAGAIN) {
      // The device takes nothing now (its buffer is full, or the far side
      // stopped the line): the bytes wait in the queue.
      DeviceFull(now_ns);
      return;
    }
    Lose("write", errno);
  }
}

void PacedPort::DeviceFull(int64_t now_ns) {
  device_full_ = true;
  retry_ns_ = now_ns + pace_.BlockNs();
}

void PacedPort::Wait(int64_t now, int64_t until_ns, WakeSource also, bool drain) {
  int64_t deadline = also.ready ? now : until_ns;
  pollfd watch[2] = {{lost_ ? -1 : DeviceFd(), 0, 0}, {also.fd, POLLIN, 0}};
  if (!lost_) {
    if (!holding_ && input_.size() < full_) watch[0].events |= POLLIN;
    if (!output_.empty()) {
      // Woken by the device's room it would be woken as often as the line
      // drains, a byte or a FIFO at a time: a full device is looked at again
      // once the line can have carried a block.
      deadline =
          std::min(deadline, device_full_ ? retry_ns_ : pace_.RoomDueNs(now, output_.size()));
    } else if (drain) {
      if (pace_.line_free_ns() > now) {
        deadline = std::min(deadline, pace_.line_free_ns());
      } else if (size_t held = DeviceHeld(now); held > 0 && !lost_) {
        // The device is behind the line's time: look again when it should
        // be done, and no more than twice a lead while it stays stopped.
        int64_t delay =
            held == last_held_
                ? pace_.lead_ns() / 2
                : std::max<int64_t>(static_cast<int64_t>(held) * pace_.byte_ns(), kDeviceRecheckNs);
        last_held_ = held;
        deadline = std::min(deadline, now + delay);
      }
    }
  }
  int ready = clock_.WaitReady(watch, 2, deadline);
  ++wakes_;
  // One reading of the clock for the wake-up.
  const int64_t woke = clock_.NowNs();
  if (ready >= 0 && !lost_ && watch[0].fd >= 0 && (watch[0].events & POLLIN) != 0 &&
      (watch[0].revents & POLLIN) == 0 && PollShowsAllInput()) {
    // The sleep looked for input and found none: a read now would find none
    // either, and what comes later wakes the next sleep.
    read_wake_ = wakes_;
    read_ns_ = woke;
  }
  if (ready > 0 && !lost_) {
    short seen = watch[0].revents;
    if ((seen & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // Take what came before the end, then let the read tell why.
      PumpInput();
      if (!lost_) Lose("poll", (seen & POLLNVAL) != 0 ? EBADF : 0);
    } else if ((seen & POLLIN) != 0) {
      PumpInput();
    }
  }
  // Without POLLIN nothing came that a read would find.
  if (!lost_ && !output_.empty()) PumpOutput(woke, false);
  // Last: a termination signal ends the run here, and the exit routines may
  // close this port.
  exits_.CheckSignals();
}

void PacedPort::FlushInput() {
  if (lost_) return ReassertLoss();
  // Read out what the device holds, so that the trace shows what is thrown
  // away, then discard whatever is left.
  size_t discarded = input_.size();
  input_.clear();
  holding_ = false;
  for (int round = 0; round < 8 && !lost_; ++round) {
    PumpInput();
    discarded += input_.size();
    bool more = input_.size() >= full_;
    input_.clear();
    holding_ = false;
    if (!more) break;
  }
  if (lost_) return ReassertLoss();
  DiscardDeviceInput();
  if (discarded > 0) {
    trace_.Note("input flushed, " + std::to_string(discarded) + " bytes discarded");
  }
}

void PacedPort::SendText(std::string_view text) {
  if (lost_) return ReassertLoss();
  for (size_t i = 0; i < text.size(); ++i) {
    if (output_.room() == 0) Pump(clock_.NowNs());
    if (output_.room() == 0 || lost_) {
      if (!lost_) {
        trace_.Error("output queue of " + name_ + " full: " + std::to_string(text.size() - i) +
                     " bytes dropped");
      }
      break;
    }
    output_.push(static_cast<uint8_t>(text[i]));
  }
  Pump(clock_.NowNs());
}

void PacedPort::PutByte(uint8_t byte) { PutBytes(&byte, 1); }

void PacedPort::PutBytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (lost_) return ReassertLoss();
    if (output_.room() == 0) Pump(clock_.NowNs());
    if (lost_) return ReassertLoss();
    if (output_.room() == 0) {
      trace_.Error("output queue of " + name_ + " full: " + std::to_string(count - i) +
                   (count - i == 1 ? " byte dropped" : " bytes dropped"));
      return;
    }
    output_.push(bytes[i]);
  }
  // Once for the lot: the line's clock is read only where a whole block
  // waits, and a caller handing over a block at a time costs one look.
  if (output_.size() < pace_.block()) return;
  int64_t now = clock_.NowNs();
  if (pace_.Room(now) >= pace_.block()) PumpOutput(now, true);
}

bool PacedPort::CharWaiting(int64_t until_ns) {
  if (lost_) {
    // Nothing can come, and the caller sees why (LineLost) at once.
    ReassertLoss();
    exits_.CheckSignals();
    return false;
  }
  const int64_t now = clock_.NowNs();
  Pump(now);
  if (!input_.empty()) {
    exits_.CheckSignals();
    return true;
  }
  Wait(now, until_ns, {}, false);
  return !input_.empty();
}

uint8_t PacedPort::ReadChar() {
  if (input_.empty()) return 0;
  return input_.pop();
}

size_t PacedPort::OutputWaiting() {
  // One reading of the clock for the whole count: the transfer's display
  // asks after every block.
  const int64_t now = clock_.NowNs();
  Pump(now);
  if (lost_) {
    ReassertLoss();
    return 0;
  }
  // What the device holds and what the line has not had the time to carry
  // are mostly the same bytes: the larger count stands for both.
  size_t held = DeviceHeld(now);
  if (lost_) return 0;
  return output_.size() + std::max(pace_.NotYetCarried(now), held);
}

size_t PacedPort::OutputRoom() {
  Pump(clock_.NowNs());
  if (lost_) {
    ReassertLoss();
    return kPortBufferSize;
  }
  return output_.room();
}

void PacedPort::Idle(int64_t until_ns) {
  if (lost_) {
    ReassertLoss();
    exits_.CheckSignals();
    return;
  }
  const int64_t now = clock_.NowNs();
  Pump(now);
  Wait(now, until_ns, AbortWake(), true);
}

}  // namespace kavro
