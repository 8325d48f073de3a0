/*
 * Simulates serial ports on a fake clock, with one queue for each direction. Nothing moves by
 * itself: MoveTime settles a due hang-up, due arrivals and drained output whenever a call looks,
 * and Sleep is the one place here that advances the clock. Written bytes gather into a command
 * until a CR, when the line's callback hears it and may answer through Deliver, whose bytes wait
 * for a later MoveTime. The layer owns the open ports, while the records in lines outlast them.
 */
#include "fakes/fake_serial.h"

#include <algorithm>
#include <stdexcept>

#include "platform/serial/com_port_number.h"
#include "platform/time/ready_wait.h"

namespace kavro {

FakePort::FakePort(FakeSerialLayer& layer, int index, uint32_t rate)
    : layer_(layer), index_(index), rate_(rate) {
  drained_until_us_ = layer_.clock().now_us();
}

FakeLine& FakePort::line() { return layer_.lines[index_]; }

void FakePort::SetHardwareFlow(int, int, bool, bool) { flow_set = true; }

// Calling it again at the same instant changes nothing, so callers may run it freely before they
// look at a queue.
void FakePort::MoveTime() {
  uint64_t now = layer_.clock().now_us();
  // A due hang-up comes first, and HangUp then drops arrivals that were due but not yet moved to
  // the input.
  if (hang_up_at_us_ != 0 && now >= hang_up_at_us_) {
    hang_up_at_us_ = 0;
    return HangUp();
  }
  // Deliver keeps arriving_ in order of time, so looking at the front is enough. A byte that finds
  // the input full is dropped, as in an overrun.
  while (!arriving_.empty() && arriving_.front().at_us <= now) {
    if (input_.size() < kPortBufferSize) input_.push_back(arriving_.front().byte);
    arriving_.pop_front();
  }
  if (now > drained_until_us_) {
    // At 3.84 bytes a millisecond, 2000 us earn 7.68: seven bytes leave, and 0.68 stays for the
    // next look if more are queued.
    drain_credit_ += drain_bytes_per_ms * static_cast<double>(now - drained_until_us_) / 1000.0;
    drained_until_us_ = now;
  }
  while (!output_.empty() && drain_credit_ >= 1.0) {
    carried += static_cast<char>(output_.front());
    output_.pop_front();
    drain_credit_ -= 1.0;
  }
  // An idle line saves up no credit; otherwise a burst after a long pause would leave at once.
  if (output_.empty() || drain_bytes_per_ms == 0) drain_credit_ = 0;
}

void FakePort::HangUp() {
  // Nothing resets this, so a live line takes a new OpenPort.
  lost_ = true;
  arriving_.clear();
  input_.clear();
  output_.clear();
  layer_.SetSerialStatus(kSerialLineLost);
}

void FakePort::HangUpIn(uint64_t delay_ms) {
  hang_up_at_us_ = layer_.clock().now_us() + delay_ms * 1000;
}

void FakePort::FlushInput() {
  if (lost_) return layer_.SetSerialStatus(kSerialLineLost);
  // Bytes already due are flushed too; those still to come survive and arrive later.
  MoveTime();
  input_.clear();
  ++flushes;
}

void FakePort::SendText(std::string_view text) {
  for (char c : text) PutByte(static_cast<uint8_t>(c));
}

void FakePort::PutByte(uint8_t byte) {
  if (lost_) return layer_.SetSerialStatus(kSerialLineLost);
  MoveTime();
  output_.push_back(byte);
  line().sent += static_cast<char>(byte);
  if (byte == '\r') {
    // Emptied before the callback runs, so whatever it does, the next command starts fresh. A lone
    // CR completes an empty command.
    std::string command = command_;
    command_.clear();
    // The hang-up command gets no answer, as on_command is not reached.
    if (!line().hang_up_on.empty() && command == line().hang_up_on) return HangUp();
    if (line().on_command) line().on_command(*this, command);
  } else if (byte != '\n') {
    // Commands are short; a transfer's text is never taken for one.
    if (command_.size() < 64) command_ += static_cast<char>(byte);
  }
}

void FakePort::Sleep(int64_t until_ns) {
  // A deadline part-way into a microsecond is reached at its end, as the
  // clock's own wait does: a sleep never returns before its deadline.
  int64_t left_us = (until_ns - layer_.clock().NowNs() + 999) / 1000;
  // The sleep as long as it is, a real port's wake-up at most 2 ms apart.
  NotifySleep(layer_.clock().NowNs() + std::clamp<int64_t>(left_us, 0, 2000) * 1000);
  // A deadline already passed leaves the clock alone; a negative left_us cast to unsigned would
  // throw it far ahead.
  if (left_us > 0)
    layer_.clock().AdvanceUs(static_cast<uint64_t>(std::min<int64_t>(left_us, 2000)));
}

bool FakePort::CharWaiting(int64_t until_ns) {
  if (lost_) {
    layer_.SetSerialStatus(kSerialLineLost);
    // Time moves on even on a lost line, so a loop waiting for its deadline still ends.
    Sleep(until_ns);
    return false;
  }
  MoveTime();
  if (!input_.empty()) return true;
  // A real port sleeps a moment when nothing has come.
  Sleep(until_ns);
  MoveTime();
  return !input_.empty();
}

uint8_t FakePort::ReadChar() {
  if (input_.empty()) throw std::logic_error("FakePort: ReadChar with nothing waiting");
  uint8_t byte = input_.front();
  input_.pop_front();
  return byte;
}

size_t FakePort::OutputWaiting() {
  MoveTime();
  return output_.size();
}

size_t FakePort::OutputRoom() {
  MoveTime();
  // PutByte does not check for room, so the queue can outgrow the buffer, and the unsigned
  // subtraction would wrap.
  return output_.size() >= kPortBufferSize ? 0 : kPortBufferSize - output_.size();
}

void FakePort::Idle(int64_t until_ns) {
  Sleep(until_ns);
  MoveTime();
}

void FakePort::Deliver(const std::string& bytes, uint64_t delay_ms) {
  if (lost_) return;
  uint64_t at = layer_.clock().now_us() + delay_ms * 1000;
  // With bytes due in 60 ms, a second Deliver without delay also waits those 60 ms.
  if (!arriving_.empty()) at = std::max(at, arriving_.back().at_us);
  for (char c : bytes) arriving_.push_back({at, static_cast<uint8_t>(c)});
}

SerialPort* FakeSerialLayer::OpenPort(int index, uint32_t rate) {
  FakeLine& line = lines.at(index);
  // Noted before the refusals below, so failed opens count too.
  line.opens.push_back(rate);
  if (line.open_fails) {
    SetSerialStatus(1);
    return nullptr;
  }
  if (!line.taken_by.empty()) {
    SetSerialStatus(kSerialBusy);
    SetOpenFailure(OpenFailure{index + 1, "/dev/ttyS" + std::to_string(index), line.taken_by});
    return nullptr;
  }
  if (open_port(index) != nullptr) throw std::logic_error("FakeSerialLayer: port opened twice");
  SetSerialStatus(0);
  open_.push_back(std::make_unique<FakePort>(*this, index, rate));
  return open_.back().get();
}

void FakeSerialLayer::ClosePort(SerialPort*& port) {
  if (port == nullptr) return;
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const std::unique_ptr<FakePort>& p) { return p.get() == port; });
  if (it == open_.end()) throw std::logic_error("FakeSerialLayer: closing a port not open");
  // Counted before the erase, which destroys the port that Index is asked of.
  lines[port->Index()].closes++;
  open_.erase(it);
  port = nullptr;
}

PortCheck FakeSerialLayer::CheckPort(int index) {
  PortCheck check;
  // The validity test comes first because it guards the array access.
  check.usable = ComPortNumber::OfIndex(index).valid() && lines[index].listed;
  return check;
}

void FakeSerialLayer::CloseAll() {
  ++close_all_calls;
  // Callers' pointers are not reset here, unlike in ClosePort, and must not be used afterwards.
  for (auto& port : open_) lines[port->Index()].closes++;
  open_.clear();
}

FakePort* FakeSerialLayer::open_port(int index) {
  for (auto& port : open_) {
    if (port->Index() == index) return port.get();
  }
  return nullptr;
}

}  // namespace kavro
