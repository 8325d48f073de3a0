// The response target's body: one wait for a modem's answer checked against
// a model of the buffer and its timer, or the identification with an
// arbitrary answer.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "body_support.h"
#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "modem/identify_modem.h"
#include "modem/modem_port.h"
#include "package/package_format.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro::fuzzing {

namespace {

namespace fw = firmware;

// Thrown when a wait polls its timer again after the timer had run out.
struct WaitOverrun : std::runtime_error {
  WaitOverrun() : std::runtime_error("a wait went on after its timer had run out") {}
};

// A fake clock that watches one wait: its first reading arms the wait's
// timer; a reading after one that found the timer run out means the wait
// did not end when it should have.
class WatchedClock : public FakeClock {
 public:
  WatchedClock(uint32_t start_tick, uint64_t step_us)
      : FakeClock(start_tick, step_us), start_tick_(start_tick) {}

  /// The next reading arms a wait of |ticks|.
  void Watch(uint32_t ticks) {
    watching_ = true;
    armed_ = false;
    ran_out_ = false;
    ticks_ = ticks;
  }

  uint32_t Ticks() override {
    if (watching_) {
      // The count as it would run without the midnight wrap.
      const uint64_t tick = now_us() * 1675 / 92000000 + start_tick_;
      if (!armed_) {
        armed_ = true;
        armed_at_ = tick;
      } else {
        if (ran_out_) throw WaitOverrun();
        if (tick > armed_at_ + ticks_) ran_out_ = true;
      }
    }
    return FakeClock::Ticks();
  }

  /// Readings from now on belong to no wait.
  void Unwatch() { watching_ = false; }

  /// True once a reading found the watched timer run out.
  bool ran_out() const { return ran_out_; }

 private:
  uint32_t start_tick_;
  bool watching_ = false;
  bool armed_ = false;
  bool ran_out_ = false;
  uint64_t ticks_ = 0;
  uint64_t armed_at_ = 0;
};

// A port that passes everything to the fake modem's port and keeps every byte
// the program read, so the buffer can be held against what came in.
class RecordingPort : public SerialPort {
 public:
  explicit RecordingPort(SerialPort& port) : port_(port) {}

  int Index() const override { return port_.Index(); }
  uint32_t Rate() const override { return port_.Rate(); }
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override {
    port_.SetHardwareFlow(full, resume, use_rts, require_cts);
  }
  void SetDtr(bool raised) override { port_.SetDtr(raised); }
  void SetRts(bool raised) override { port_.SetRts(raised); }
  void FlushInput() override { port_.FlushInput(); }
  void SendText(std::string_view text) override { port_.SendText(text); }
  bool CharWaiting(int64_t until_ns) override { return port_.CharWaiting(until_ns); }
  uint8_t ReadChar() override {
    uint8_t byte = port_.ReadChar();
    read += static_cast<char>(byte);
    return byte;
  }
  size_t OutputWaiting() override { return port_.OutputWaiting(); }
  uint64_t BytesHanded() const override { return port_.BytesHanded(); }
  size_t OutputRoom() override { return port_.OutputRoom(); }
  void PutByte(uint8_t byte) override { port_.PutByte(byte); }
  void Idle(int64_t until_ns) override { port_.Idle(until_ns); }
  bool LineLost() const override { return port_.LineLost(); }

  std::string read;

 private:
  SerialPort& port_;
};

// A whole fake platform on a watched clock.
struct WatchedRig {
  WatchedRig(uint32_t start_tick, uint64_t step_us)
      : clock(start_tick, step_us),
        console(&exits),
        serial(clock),
        transfers(serial, clock, files, &exits),
        modem{console, serial, clock, exits} {}

  ExitChain exits;
  WatchedClock clock;
  FakeConsole console;
  FakeFileSystem files;
  FakeSerialLayer serial;
  TransferLayer transfers;
  ModemServices modem;
  Upgrade upgrade;
};

// The clock's start: anywhere in the day, or a few ticks before midnight.
uint32_t ReadStartTick(InputReader& in, bool near_midnight) {
  if (near_midnight) return kTicksPerDay - 1 - in.Byte();
  uint32_t tick = uint32_t{in.Byte()} << 16;
  tick |= uint32_t{in.Byte()} << 8;
  tick |= in.Byte();
  return tick % kTicksPerDay;
}

// How long a poll costs on the fake clock: 1 us to about 2 ms.
uint64_t ReadStep(InputReader& in) { return 1 + uint64_t{in.Byte()} * 8; }

struct Chunk {
  uint64_t delay_ms;
  std::string bytes;
};

// The modem's bytes: chunks of a delay (8 ms steps) and up to 255 bytes.
std::vector<Chunk> ReadChunks(InputReader& in) {
  std::vector<Chunk> chunks;
  while (in.left() > 0) {
    uint64_t delay = in.Byte();
    size_t length = in.Byte();
    chunks.push_back({delay * 8, in.Bytes(length)});
  }
  return chunks;
}

void DeliverAll(FakePort& port, const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks) port.Deliver(chunk.bytes, chunk.delay_ms);
}

// Flags of a single wait.
constexpr uint8_t kSecondsMask = 0x0F;
constexpr uint8_t kKeepLatest = 0x10;
constexpr uint8_t kKeepBuffer = 0x20;
constexpr uint8_t kFlush = 0x40;
constexpr uint8_t kNearMidnight = 0x80;

// A model of one wait's buffer, checked on every pass: the buffer holds what
// the model says, the index counts the kept bytes up to its 8-bit limit, and
// the previous pass did not already show the answer.
class BufferModel {
 public:
  BufferModel(const RecordingPort& port, size_t size, bool keep_latest, std::string start,
              std::string pattern)
      : port_(port),
        size_(size),
        keep_latest_(keep_latest),
        all_(std::move(start)),
        expected_(all_),
        pattern_(std::move(pattern)) {}

  // Leaves the first fault of a pass in |violation|; later passes add none.
  void Check(const ResponseReader& collected, std::string& violation) {
    const std::string& now = collected.text();
    const unsigned now_index = collected.index();
    if (!violation.empty()) return;
    if (seen_ != port_.read.size()) {
      for (; seen_ < port_.read.size(); ++seen_) {
        const char c = port_.read[seen_];
        if (c != '\r' && c != '\n') all_ += c;
      }
      expected_ = all_.substr(0, size_);
      if (keep_latest_ && all_.size() > size_) expected_ = all_.substr(all_.size() - size_);
    }
    const size_t kept = all_.size();
    const unsigned expected_index =
        static_cast<unsigned>(std::min<size_t>(kept + 1, kMaxResponseIndex));
    if (now.size() > size_) {
      violation = "the buffer holds " + std::to_string(now.size()) + " of " +
                  std::to_string(size_) + " characters";
    } else if (now != expected_) {
      violation =
          "the buffer is \"" + VisibleText(now) + "\", not \"" + VisibleText(expected_) + "\"";
    } else if (now_index != expected_index) {
      violation = "the insert position is " + std::to_string(now_index) + " after " +
                  std::to_string(kept) + " kept characters";
    } else if (answer_was_there_) {
      violation = "the wait went on after the answer had come";
    }
    answer_was_there_ = TextContains(now, pattern_);
  }

 private:
  const RecordingPort& port_;
  const size_t size_;
  const bool keep_latest_;
  std::string all_;  // every kept character
  size_t seen_ = 0;  // bytes of port_.read already in |all_|
  std::string expected_;
  const std::string pattern_;
  bool answer_was_there_ = false;
};

FuzzRun RunWait(InputReader& in) {
  const uint8_t flags = in.Byte();
  const size_t buffer_size = in.Byte();
  const uint32_t start_tick = ReadStartTick(in, flags & kNearMidnight);
  WatchedRig rig(start_tick, ReadStep(in));
  const std::string pattern = in.Bytes(in.Byte() % 8);
  // What an earlier wait left in the buffer, for a wait that adds to it.
  const bool keep_buffer = flags & kKeepBuffer;
  std::string earlier;
  if (keep_buffer && buffer_size > 0) {
    for (char c : in.Bytes(in.Byte() % buffer_size)) {
      if (c != '\r' && c != '\n') earlier += c;
    }
  }
  const std::vector<Chunk> chunks = ReadChunks(in);

  SerialPort* opened = rig.serial.OpenPort(0, 38400);
  FakePort* modem = rig.serial.open_port(0);
  if (opened == nullptr || modem == nullptr) return Broke("the fake port did not open");
  DeliverAll(*modem, chunks);
  RecordingPort port(*opened);

  const bool keep_latest = flags & kKeepLatest;
  ResponseReader reader(buffer_size, keep_latest ? ResponseReader::WhenFull::kKeepLatest
                                                 : ResponseReader::WhenFull::kKeepFirst);
  reader.Assign(earlier);
  ResponseWait wait;
  wait.flush = flags & kFlush;
  wait.command = "AT";
  wait.pattern = pattern;
  wait.seconds = flags & kSecondsMask;
  wait.empty_buffer = !keep_buffer;

  std::string violation;
  BufferModel model(port, buffer_size, keep_latest, wait.empty_buffer ? std::string() : earlier,
                    pattern);
  wait.buffer_test = [&](ResponseReader& collected) { model.Check(collected, violation); };

  rig.clock.Watch(SecondsToTicks(wait.seconds));
  bool result = false;
  std::optional<int> status =
      RunPhase([&] { result = AwaitResponse(rig.modem, port, reader, wait); }, violation);
  if (!violation.empty()) return Broke(violation, Ending(status));
  if (status) return Broke("a wait ended the run", Ending(status));
  if (result && !TextContains(reader.text(), pattern)) {
    return Broke("found without the answer in the buffer");
  }
  if (!result && !rig.clock.ran_out()) return Broke("the wait gave up before its timer ran out");
  return {{}, result ? "found" : "timed out"};
}

// Flags of the identification.
constexpr uint8_t kOtherModel = 0x01;
constexpr uint8_t kOption = 0x02;
constexpr uint8_t kIdentifyNearMidnight = 0x04;

constexpr uint32_t kIdentifySeconds = 2;

std::string PaddedDescription(const char* text) {
  std::string description = text;
  description.resize(kDescriptionLength, '\0');
  return description;
}

FuzzRun RunIdentify(InputReader& in) {
  const uint8_t flags = in.Byte();
  const uint32_t start_tick = ReadStartTick(in, flags & kIdentifyNearMidnight);
  WatchedRig rig(start_tick, ReadStep(in));
  const std::string keys = in.Tail(in.Byte() % 8);
  const std::vector<Chunk> chunks = ReadChunks(in);

  Upgrade& upgrade = rig.upgrade;
  ResponseReader reader;
  upgrade.Package.PackageDescription = PaddedDescription(
      flags & kOtherModel ? "KAVRO vimbra 336 Voice V2.05," : fw::kDeliveredDescription);
  upgrade.Options.force = (flags & kOption) != 0;
  upgrade.ModemPort = rig.serial.OpenPort(0, 38400);
  if (upgrade.ModemPort == nullptr) return Broke("the fake port did not open");
  rig.serial.lines[0].on_command = [&](FakePort& port, const std::string&) {
    DeliverAll(port, chunks);
  };
  // The user's keys, then "N" twice so that the question always gets its
  // answer (a 0 at the end of the keys takes the first as its scan code).
  rig.console.Type(keys + "NN");
  // The wait is over by the time the question reads a key.
  rig.console.before_read = [&] { rig.clock.Unwatch(); };

  rig.clock.Watch(SecondsToTicks(kIdentifySeconds));
  std::string violation;
  std::optional<int> status =
      RunPhase([&] { IdentifyModem(rig.modem, upgrade, reader); }, violation);
  const std::string ending = Ending(status);
  if (!violation.empty()) return Broke(violation, ending);
  if (status && *status != kOutcomeModemMismatch && *status != kOutcomeNotSelected &&
      *status != kOutcomeAlreadyUpgraded) {
    return Broke("the identification ended with " + ending, ending);
  }
  if (!status && !upgrade.UpgradeAccepted) {
    return Broke("returned without the upload accepted", ending);
  }
  if (reader.text().size() > kResponseBufferSize) {
    return Broke(
        "the response buffer holds " + std::to_string(reader.text().size()) + " characters",
        ending);
  }
  if (reader.index() > kMaxResponseIndex) {
    return Broke("the insert position wrapped", ending);
  }
  // The modem's answer reaches the screen only as visible text.
  for (char c : rig.console.transcript) {
    const auto byte = static_cast<uint8_t>(c);
    if ((byte < 0x20 && c != '\n') || byte >= 0x7F) {
      return Broke("the screen got the control byte " + std::to_string(byte), ending);
    }
  }
  return {{}, ending};
}

// A wait's input as RunWait reads it.
std::string WaitInput(uint8_t flags, uint8_t buffer_size, std::string_view pattern,
                      const std::vector<Chunk>& chunks) {
  std::string input;
  input += '\0';
  input += static_cast<char>(flags);
  input += static_cast<char>(buffer_size);
  input += (flags & kNearMidnight) ? std::string(1, '\x08') : std::string("\x01\x23\x45", 3);
  input += '\x0C';  // about 100 us a poll
  input += static_cast<char>(pattern.size());
  input += pattern;
  if (flags & kKeepBuffer) input += '\0';
  for (const Chunk& chunk : chunks) {
    input += static_cast<char>(chunk.delay_ms / 8);
    input += static_cast<char>(chunk.bytes.size());
    input += chunk.bytes;
  }
  return input;
}

// The identification's input as RunIdentify reads it.
std::string IdentifyInput(uint8_t flags, const std::vector<Chunk>& chunks, std::string_view keys) {
  std::string input;
  input += '\x01';
  input += static_cast<char>(flags);
  input +=
      (flags & kIdentifyNearMidnight) ? std::string(1, '\x10') : std::string("\x00\x40\x00", 3);
  input += '\x0C';
  input += static_cast<char>(keys.size());
  for (const Chunk& chunk : chunks) {
    input += static_cast<char>(chunk.delay_ms / 8);
    input += static_cast<char>(chunk.bytes.size());
    input += chunk.bytes;
  }
  input += keys;
  return input;
}

}  // namespace

std::vector<FuzzSeed> ResponseSeeds() {
  const std::string older = "ATI3\r\r\nKAVRO vimbra 560 Voice V1.10\r\n\r\nOK\r\n";
  return {
      {"echo-then-ok", WaitInput(4, 100, "OK", {{0, "ATZ\r"}, {40, "\r\nOK\r\n"}}), true},
      {"silent-near-midnight", WaitInput(4 | kNearMidnight, 100, "OK", {})},
      {"late-answer-kept-latest",
       WaitInput(2 | kKeepLatest, 16, "mmed", {{0, std::string(40, '*')}, {80, "Programmed\r\n"}}),
       true},
      {"adds-to-the-buffer", WaitInput(1 | kKeepBuffer | kFlush, 100, "OK", {{8, "O"}, {8, "K"}}),
       true},
      {"identify-older", IdentifyInput(0, {{8, older}}, "xY"), true},
      {"identify-same-with-option",
       IdentifyInput(kOption, {{8, "KAVRO vimbra 560 Voice V1.20\r\nOK\r\n"}}, "y"), true},
      {"identify-other-model",
       IdentifyInput(kIdentifyNearMidnight, {{8, "KAVRO vimbra 336 Voice V1.10\r\nOK"}}, "")},
  };
}

FuzzRun RunResponseInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  return in.Byte() % 2 == 0 ? RunWait(in) : RunIdentify(in);
}

}  // namespace kavro::fuzzing
