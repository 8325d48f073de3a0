// The key decoder target's body: arbitrary keyboard bytes, with pauses, fed
// to the decoder a byte at a time.
#include <string>

#include "body_support.h"
#include "platform/console/console.h"
#include "platform/console/key_decoder.h"
#include "platform/text.h"

namespace kavro::fuzzing {

namespace {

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

}  // namespace kavro::fuzzing
