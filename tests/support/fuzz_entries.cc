#include "support/fuzz_entries.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "fakes/fake_platform.h"
#include "firmware_gen/firmware_gen.h"
#include "modem/identify_modem.h"
#include "modem/modem_port.h"
#include "package/package_format.h"
#include "package/srecord_check.h"
#include "platform/console/key_decoder.h"
#include "platform/text.h"
#include "run/status.h"
#include "unpack/extract_images.h"
#include "unpack/read_package_header.h"

namespace kavro::fuzzing {

namespace {

namespace fw = firmware;

constexpr int kFirstIoFailure = kIoReadPastEnd;
constexpr int kLastIoFailure = kIoOutOfMemory;

bool IsIoFailure(int status) { return status >= kFirstIoFailure && status <= kLastIoFailure; }

std::string Ending(const std::optional<int>& status) {
  if (!status) return "returned";
  return (IsIoFailure(*status) ? "failure " : "outcome ") + std::to_string(*status);
}

FuzzRun Broke(std::string violation, std::string ending = {}) {
  return {std::move(violation), std::move(ending)};
}

// Runs one phase; a fake that finds itself misused (or a watch that sees a
// wait overrun its timer) throws, and that is a broken promise too.
template <typename Body>
std::optional<int> RunPhase(Body&& body, std::string& violation) {
  try {
    body();
  } catch (const Termination& end) {
    return end.status;
  } catch (const std::exception& e) {
    violation = std::string("threw: ") + e.what();
  }
  return std::nullopt;
}

// The fuzzer's bytes, taken in order; past the end every byte reads 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t count) {
    count = std::min(count, size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }
  /// Leaves only the first |count| unread bytes readable and gives the rest.
  std::string Tail(size_t count) {
    count = std::min(count, size_ - at_);
    size_ -= count;
    return std::string(reinterpret_cast<const char*>(data_ + size_), count);
  }
  size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// The program file.

// A file whose every read and seek is held against the file's length: the
// image end may never ask for a byte that is not there.
class WatchedFile : public File {
 public:
  WatchedFile(File& file, int64_t length) : file_(file), length_(length) {}

  IoResult Read(void* buffer, size_t size) override {
    if (position_ + static_cast<int64_t>(size) > length_) {
      Note("asked for " + std::to_string(size) + " bytes at " + std::to_string(position_) +
           " of a file of " + std::to_string(length_));
    }
    IoResult got = file_.Read(buffer, size);
    if (got.ok()) position_ += got.value;
    return got;
  }
  IoResult Write(const void* data, size_t size) override {
    Note("wrote to the program file");
    return file_.Write(data, size);
  }
  IoResult Seek(int64_t offset) override {
    if (offset < 0 || offset > length_) {
      Note("seeked to " + std::to_string(offset) + " in a file of " + std::to_string(length_));
    }
    IoResult at = file_.Seek(offset);
    if (at.ok()) position_ = offset;
    return at;
  }
  IoResult Position() override { return file_.Position(); }
  IoResult Size() override { return file_.Size(); }
  IoResult Close() override { return file_.Close(); }

  const std::string& violation() const { return violation_; }

 private:
  void Note(const std::string& what) {
    if (violation_.empty()) violation_ = "the image end " + what;
  }
  File& file_;
  int64_t length_;
  int64_t position_ = 0;
  std::string violation_;
};

bool LooksElf(std::string_view file) {
  return file.size() >= 6 && file.substr(0, 4) == "\177ELF" && (file[4] == 1 || file[4] == 2) &&
         (file[5] == 1 || file[5] == 2);
}

int64_t SplitSizeAt(std::string_view file, size_t at) {
  auto byte = [&](size_t i) { return int64_t{static_cast<uint8_t>(file[at + i])}; };
  return (byte(0) * 256 + byte(1)) * 16384 + byte(2) * 256 + byte(3);
}

// The image end found directly on the bytes, with every read watched.
FuzzRun CheckImageEnd(FakePlatform& fake, const std::string& program, ImageEndResult& image) {
  const std::string& path = fake.upgrade.p.program_path;
  OpenResult opened = fake.files.OpenRead(path);
  if (!opened.file) return Broke("the fake program file did not open");
  const int64_t length = static_cast<int64_t>(program.size());
  WatchedFile file(*opened.file, length);
  image = FindImageEnd(file, path);
  if (!file.violation().empty()) return Broke(file.violation());

  if (image.failure) {
    if (!IsIoFailure(*image.failure->status)) {
      return Broke("the image end failed with " + std::to_string(*image.failure->status));
    }
    if (image.failure->reason.empty()) return Broke("the image end failed without saying why");
    return {};
  }
  if (LooksElf(program)) {
    const int64_t header = program[4] == 1 ? 52 : 64;
    if (image.image_end < header) {
      return Broke("an ELF image ends at " + std::to_string(image.image_end) +
                   ", inside its own header");
    }
  } else {
    if (program.size() < 6) {
      return Broke("a file of " + std::to_string(length) + " bytes has an image end");
    }
    const int64_t blp = static_cast<uint8_t>(program[2]) | static_cast<uint8_t>(program[3]) << 8;
    const int64_t pc = static_cast<uint8_t>(program[4]) | static_cast<uint8_t>(program[5]) << 8;
    const int64_t expected = blp == 0 ? pc * 512 : (pc - 1) * 512 + blp;
    if (image.image_end != expected) {
      return Broke("the DOS image end is " + std::to_string(image.image_end) + ", not " +
                   std::to_string(expected));
    }
  }
  return {};
}

// What the header read left behind, held against the file's own bytes.
std::string CheckHeader(const std::string& program, const ImageEndResult& image,
                        const std::optional<int>& status, const PackageInfo& info) {
  if (image.failure) {
    if (status != image.failure->status->number) {
      return "the image end failed with " + std::to_string(*image.failure->status) +
             " but the header read ended with " + Ending(status);
    }
    return {};
  }
  const int64_t length = static_cast<int64_t>(program.size());
  const int64_t end = image.image_end;
  // The image end may lie anywhere, up to the largest 64-bit offset.
  const bool header_there = end >= 0 && end <= length - kPackageHeaderLength;
  if (!status) {
    if (!header_there) return "a header was read that the file does not hold whole";
    const size_t at = static_cast<size_t>(end);
    if (info.PackageDescription != program.substr(at, kDescriptionLength)) {
      return "the description is not the 39 bytes at the image end";
    }
    if (program[at + kDescriptionLength] != kPackageMarker) {
      return "a header without its marker was taken";
    }
    if (info.LoaderOffset != end + kPackageHeaderLength) {
      return "the loader offset is not the image end + 48";
    }
    if (info.LoaderSize != SplitSizeAt(program, at + 40) ||
        info.FlashSize != SplitSizeAt(program, at + 44)) {
      return "the sizes are not those of the header";
    }
    if (int64_t{info.LoaderEnd} != int64_t{info.LoaderOffset} + info.LoaderSize) {
      return "the loader end is not the loader offset + its size";
    }
    return {};
  }
  if (*status == kOutcomeFirmwareChecksum) {
    const bool marker_there = end >= 0 && end < length - kDescriptionLength;
    if (!marker_there) return "outcome 1 for a file that ends before the marker";
    const size_t at = static_cast<size_t>(end);
    const bool bad_marker = program[at + kDescriptionLength] != kPackageMarker;
    const bool too_far =
        header_there && end + kPackageHeaderLength + SplitSizeAt(program, at + 40) >
                            std::numeric_limits<int32_t>::max();
    if (!bad_marker && !too_far) return "outcome 1 for a good marker";
    return {};
  }
  if (!IsIoFailure(*status)) return "the header read ended with " + Ending(status);
  // The fake file never fails, so only a header that is not all there may.
  if (header_there) return "a header that the file holds whole ended with " + Ending(status);
  return {};
}

// What the extraction left behind: on a normal end, each temporary file holds
// exactly the bytes of its image.
// True when the file holds |size| bytes at |offset| and they are good S-record
// text.
bool HoldsGoodRecords(const std::string& program, int64_t offset, int64_t size) {
  if (offset < 0 || size < 0 || offset > static_cast<int64_t>(program.size()) - size) return false;
  SrecordCheck check;
  return check.Feed(reinterpret_cast<const uint8_t*>(program.data()) + offset,
                    static_cast<size_t>(size)) &&
         check.Finish();
}

std::string CheckExtraction(const std::string& program, const PackageInfo& info,
                            const std::optional<int>& status, FakeFileSystem& files) {
  if (status) {
    if (*status == kOutcomeFirmwareChecksum) {
      // A package whose images are all there and good is never refused.
      if (HoldsGoodRecords(program, info.LoaderOffset, info.LoaderSize) &&
          HoldsGoodRecords(program, info.LoaderEnd, info.FlashSize)) {
        return "a package with both images whole and good was refused";
      }
      return {};
    }
    if (*status == kOutcomeTempCreate || IsIoFailure(*status)) return {};
    return "the extraction ended with " + Ending(status);
  }
  const int64_t length = static_cast<int64_t>(program.size());
  auto holds = [&](const char* name, int64_t offset, int64_t size) {
    if (offset < 0 || size < 0 || offset > length - size) return false;
    auto file = files.files.find(name);
    return file != files.files.end() &&
           file->second == program.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
  };
  if (!holds(kFakeLoaderTempFile, info.LoaderOffset, info.LoaderSize)) {
    return "the loader file is not the loader's bytes";
  }
  if (!holds(kFakeFlashTempFile, info.LoaderEnd, info.FlashSize)) {
    return "the flash code file is not the flash code's bytes";
  }
  return {};
}

// ---------------------------------------------------------------------------
// The modem's answers.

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
        upgrade(Platform{console, exits, files, serial, clock, transfers, "/kavro-upgrade", ""}) {}

  ExitChain exits;
  WatchedClock clock;
  FakeConsole console;
  FakeFileSystem files;
  FakeSerialLayer serial;
  TransferLayer transfers;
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
  rig.upgrade.ModemPort = opened;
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

  // On every pass: the buffer holds what the model says, the index counts the
  // kept bytes up to its 8-bit limit, and the previous pass did not already
  // show the answer.
  std::string violation;
  bool answer_was_there = false;
  std::string all = wait.empty_buffer ? std::string() : earlier;  // every kept character
  size_t seen = 0;  // bytes of port.read already in |all|
  std::string expected = all;
  wait.buffer_test = [&](ResponseReader& collected) {
    const std::string& now = collected.text();
    const unsigned now_index = collected.index();
    if (!violation.empty()) return;
    if (seen != port.read.size()) {
      for (; seen < port.read.size(); ++seen) {
        const char c = port.read[seen];
        if (c != '\r' && c != '\n') all += c;
      }
      expected = all.substr(0, buffer_size);
      if (keep_latest && all.size() > buffer_size) {
        expected = all.substr(all.size() - buffer_size);
      }
    }
    const size_t kept = all.size();
    const unsigned expected_index =
        static_cast<unsigned>(std::min<size_t>(kept + 1, kMaxResponseIndex));
    if (now.size() > buffer_size) {
      violation = "the buffer holds " + std::to_string(now.size()) + " of " +
                  std::to_string(buffer_size) + " characters";
    } else if (now != expected) {
      violation =
          "the buffer is \"" + VisibleText(now) + "\", not \"" + VisibleText(expected) + "\"";
    } else if (now_index != expected_index) {
      violation = "the insert position is " + std::to_string(now_index) + " after " +
                  std::to_string(kept) + " kept characters";
    } else if (answer_was_there) {
      violation = "the wait went on after the answer had come";
    }
    answer_was_there = TextContains(now, pattern);
  };

  rig.clock.Watch(SecondsToTicks(wait.seconds));
  bool result = false;
  std::optional<int> status =
      RunPhase([&] { result = AwaitResponse(rig.upgrade, port, reader, wait); }, violation);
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
  upgrade.p.first_argument = flags & kOption ? "/O" : "";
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
  std::optional<int> status = RunPhase([&] { IdentifyModem(upgrade, reader); }, violation);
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
    return Broke("the response buffer holds " + std::to_string(reader.text().size()) +
                     " characters",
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

// ---------------------------------------------------------------------------
// The keyboard.

bool IsScanCode(int value) {
  switch (value) {
    case kScanCtrlAt:
    case kScanShiftTab:
    case kScanHome:
    case kScanUp:
    case kScanPageUp:
    case kScanLeft:
    case kScanRight:
    case kScanEnd:
    case kScanDown:
    case kScanPageDown:
    case kScanInsert:
    case kScanDelete:
    case kScanF11:
    case kScanF12:
      return true;
    default:
      return value >= kScanF1 && value <= kScanF10;
  }
}

// The most values one byte can complete: an Esc that a NUL breaks off gives
// Esc, 0 and the NUL's scan code.
constexpr size_t kMostKeysPerByte = 3;

constexpr uint8_t kDecodeTerminal = 0x01;

}  // namespace

FuzzRun RunKeyDecoderInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t mode = in.Byte();
  const bool terminal = mode & kDecodeTerminal;
  // After every |pause| bytes the terminal falls silent for longer than an
  // escape sequence may take (0: only at the end).
  const size_t pause = mode >> 1;
  const std::string bytes = in.Bytes(in.left());

  KeyDecoder decoder(terminal);
  std::string keys;  // every value, as bytes
  std::string violation;
  // Takes what is ready: values 0 to 255, each 0 with a scan code right behind it.
  auto take = [&](size_t most) {
    size_t taken = 0;
    while (violation.empty() && decoder.HasKey()) {
      const int key = decoder.TakeKey();
      ++taken;
      if (key < 0 || key > 255) {
        violation = "the key value " + std::to_string(key);
      } else if (key == kKeyExtended) {
        if (!decoder.HasKey()) {
          violation = "an extended key without its scan code";
        } else if (const int scan = decoder.TakeKey(); !IsScanCode(scan)) {
          violation = "an extended key with the scan code " + std::to_string(scan);
        } else {
          ++taken;
          keys += '\0';
          keys += static_cast<char>(scan);
        }
      } else {
        keys += static_cast<char>(key);
      }
    }
    if (violation.empty() && taken > most) {
      violation = "one byte gave " + std::to_string(taken) + " values";
    }
  };
  for (size_t i = 0; i < bytes.size() && violation.empty(); ++i) {
    decoder.Feed(static_cast<unsigned char>(bytes[i]));
    take(kMostKeysPerByte);
    if (pause != 0 && (i + 1) % pause == 0 && decoder.pending()) {
      decoder.Expire();
      take(1);
    }
  }
  if (!violation.empty()) return {violation, "bad"};
  if (decoder.pending()) decoder.Expire();
  take(1);
  if (!violation.empty()) return {violation, "bad"};
  if (decoder.pending()) return {"still inside a sequence after the pause", "bad"};

  // Without escape sequences, every byte is its own key; NUL is the extended
  // Ctrl-@ and, from a pipe, a line feed is Enter.
  if (!terminal || bytes.find('\x1b') == std::string::npos) {
    std::string expected;
    for (char c : bytes) {
      if (c == '\0') {
        expected += '\0';
        expected += static_cast<char>(kScanCtrlAt);
      } else {
        expected += !terminal && c == '\n' ? static_cast<char>(kKeyEnter) : c;
      }
    }
    if (keys != expected) {
      return {"the keys are \"" + VisibleText(keys) + "\", not \"" + VisibleText(expected) + "\"",
              "bad"};
    }
  }
  return {{}, "good"};
}

namespace {

// ---------------------------------------------------------------------------
// Seeds.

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

// A small ELF program: its header, one program header whose segment covers
// the whole image, and for 32-bit files a section header table behind it.
std::string ElfProgram(bool wide, bool big_endian) {
  const size_t header = wide ? 64 : 52;
  const size_t ph_size = wide ? 56 : 32;
  const size_t sh_size = wide ? 64 : 40;
  const size_t sections = wide ? 0 : 2;
  const size_t code = 40;
  const size_t image = header + ph_size + code + sections * sh_size;
  std::string out(image, '\0');
  auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (big_endian ? width - 1 - i : i);
      out[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  };
  const size_t word = wide ? 8 : 4;
  out[0] = '\x7f';
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = wide ? 2 : 1;
  out[5] = big_endian ? 2 : 1;
  out[6] = 1;
  put(16, 2, 2);                                                      // an executable
  put(wide ? 32 : 28, header, word);                                  // program header table
  put(wide ? 40 : 32, sections ? header + ph_size + code : 0, word);  // section header table
  put(wide ? 52 : 40, header, 2);
  put(wide ? 54 : 42, ph_size, 2);
  put(wide ? 56 : 44, 1, 2);
  put(wide ? 58 : 46, sh_size, 2);
  put(wide ? 60 : 48, sections, 2);
  // The one loadable segment: the file from its start to the end of the code.
  const size_t ph = header;
  put(ph, 1, 4);
  put(ph + (wide ? 8 : 4), 0, word);
  put(ph + (wide ? 32 : 16), header + ph_size + code, word);
  if (sections) {
    // Section 1: the code.
    const size_t sh = header + ph_size + code + sh_size;
    put(sh + 4, 1, 4);
    put(sh + 16, header + ph_size, 4);
    put(sh + 20, code, 4);
  }
  return out;
}

std::vector<FuzzSeed> PackageSeeds() {
  const std::string loader = fw::SmallLoader(2);
  const std::string flash = fw::SmallFlash(3);
  const std::string dos = fw::DosProgram(32, 1);
  const std::string good = fw::AppendPackage(dos, fw::kDeliveredDescription, loader, flash);
  std::string bad_marker = good;
  bad_marker[32 + kDescriptionLength] = '\x02';
  std::string huge_flash = good;
  huge_flash.replace(32 + 44, 4, "\x7f\xff\xff\xff", 4);
  return {
      {"dos", good, true},
      {"dos-full-last-page",
       fw::AppendPackage(fw::DosProgram(0, 1), "KAVRO vimbra 336 Voice V2.05,", loader, flash),
       true},
      {"elf64",
       fw::AppendPackage(ElfProgram(true, false), fw::kDeliveredDescription, loader, flash), true},
      {"elf32-big-endian",
       fw::AppendPackage(ElfProgram(false, true), fw::kDeliveredDescription, loader, flash), true},
      {"loader-above-the-buffer",
       fw::AppendPackage(dos, fw::kDeliveredDescription, fw::SmallLoader(220), flash), true},
      {"bytes-after-the-flash-code", good + "S1 anything", true},
      {"no-package", dos},
      {"bad-marker", bad_marker},
      {"ends-inside-the-flash-code", good.substr(0, good.size() - 20)},
      {"huge-flash-size", huge_flash},
  };
}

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

std::vector<FuzzSeed> SrecordSeeds() {
  auto with_cuts = [](std::string_view cuts, const std::string& text) {
    std::string input(1, static_cast<char>(cuts.size()));
    input += cuts;
    return input + text;
  };
  return {
      {"loader-in-odd-pieces", with_cuts("\x03\x07", fw::SmallLoader(3)), true},
      {"flash-byte-by-byte", with_cuts("", fw::SmallFlash(3)), true},
      {"flash-of-an-odd-size", with_cuts("\x01\x00\x30", fw::FlashOfSize(101)), true},
      {"cut-inside-a-line-end", with_cuts("\x2e", "S10500000000FA\r\r\nS9030000FC\r\n"), true},
      // As stored firmware files hold it: lower case, LF or CR alone, blank
      // lines, trailing blanks, the DOS end of file.
      {"stored-forms",
       with_cuts("\x05\x11",
                 "S1130000285f245f2212226a000424290008237c2a  \n\n\rS5030001fb\t\r"
                 "S9030000FC \r\n\x1a"),
       true},
  };
}

std::vector<FuzzSeed> KeyDecoderSeeds() {
  return {
      {"terminal-keys",
       "\x01"
       "aY\x1b[A\x1bOP\x1b[15;5~\x1b[[A\x1bOp\x1b[Z\r",
       true},
      {"lone-esc-and-alt",
       "\x03"
       "\x1b"
       "x\x1b\x1bq",
       true},
      {"reports-and-broken-sequences",
       "\x01"
       "\x1b[12;40R\x1b[<0;1;2M\x1b[1\x03\x1b[99999999~",
       true},
      {"pipe",
       std::string("\x00"
                   "ab\ncd",
                   6) +
           std::string(1, '\0'),
       true},
  };
}

}  // namespace

FuzzRun RunPackageInput(const uint8_t* data, size_t size) {
  const std::string program(reinterpret_cast<const char*>(data), size);
  FakePlatform fake;
  fake.files.files[fake.upgrade.p.program_path] = program;

  ImageEndResult image;
  FuzzRun found = CheckImageEnd(fake, program, image);
  if (!found.violation.empty()) return found;

  std::string violation;
  std::optional<int> status = RunPhase([&] { ReadPackageHeader(fake.upgrade); }, violation);
  std::string ending = Ending(status);
  if (!violation.empty()) return Broke(violation, ending);
  violation = CheckHeader(program, image, status, fake.upgrade.Package);
  if (violation.empty() && fake.files.open_files != 0) {
    violation = "the header read left a file open";
  }
  if (!violation.empty() || status) return {violation, ending};

  status = RunPhase([&] { ExtractImages(fake.upgrade, fake.images); }, violation);
  ending = Ending(status);
  if (!violation.empty()) return Broke(violation, ending);
  violation = CheckExtraction(program, fake.upgrade.Package, status, fake.files);
  // The two temporary files stay open for the transfers, and nothing else.
  const int held = (fake.images.loader ? 1 : 0) + (fake.images.flash ? 1 : 0);
  if (violation.empty() && (fake.files.open_files != held || (!status && held != 2))) {
    violation = "the extraction left a file open";
  }
  return {violation, ending};
}

FuzzRun RunResponseInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  return in.Byte() % 2 == 0 ? RunWait(in) : RunIdentify(in);
}

FuzzRun RunSrecordInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const std::string cuts = in.Bytes(in.Byte() & 7);
  const std::string text = in.Bytes(in.left());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());

  SrecordCheck whole;
  const bool whole_ok = whole.Feed(bytes, text.size()) && whole.Finish();

  // The same text in pieces: the cut lengths in turn (0 feeds nothing), or
  // byte by byte when there are none.
  SrecordCheck pieces;
  bool pieces_ok = true;
  size_t at = 0;
  for (size_t turn = 0; at < text.size(); ++turn) {
    size_t length = cuts.empty() ? 1 : static_cast<uint8_t>(cuts[turn % cuts.size()]);
    if (length == 0 && cuts.find_first_not_of('\0') == std::string::npos) length = 1;
    length = std::min(length, text.size() - at);
    pieces_ok = pieces.Feed(bytes + at, length) && pieces_ok;
    at += length;
  }
  pieces_ok = pieces.Finish() && pieces_ok;

  const std::string ending = whole_ok ? "good" : "bad";
  if (whole_ok != pieces_ok) {
    return Broke(std::string("the text is ") + (whole_ok ? "good" : "bad") + " whole but " +
                     (pieces_ok ? "good" : "bad") + " in pieces (" + pieces.error() + ")",
                 ending);
  }
  if (whole.error() != pieces.error()) {
    return Broke("whole: \"" + whole.error() + "\", in pieces: \"" + pieces.error() + "\"", ending);
  }
  if (whole.records() != pieces.records()) return Broke("the record counts differ", ending);
  if (whole_ok != whole.error().empty()) return Broke("the verdict and the error disagree", ending);
  return {{}, ending};
}

const std::vector<FuzzTarget>& FuzzTargets() {
  static const std::vector<FuzzTarget> targets = {
      {"package", RunPackageInput},
      {"response", RunResponseInput},
      {"srecord", RunSrecordInput},
      {"key_decoder", RunKeyDecoderInput},
      {"telnet", RunTelnetInput},
  };
  return targets;
}

std::vector<FuzzSeed> FuzzSeeds(const std::string& target) {
  if (target == "package") return PackageSeeds();
  if (target == "response") return ResponseSeeds();
  if (target == "srecord") return SrecordSeeds();
  if (target == "key_decoder") return KeyDecoderSeeds();
  if (target == "telnet") return TelnetSeeds();
  return {};
}

}  // namespace kavro::fuzzing
