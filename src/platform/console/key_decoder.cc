// Terminals send escape sequences where a PC keyboard sent scan codes: this
// maps one onto the other.
#include "platform/console/key_decoder.h"

#include "platform/console/console.h"

namespace kavro {

namespace {

constexpr unsigned char kEsc = 0x1B;
// No key's parameters are longer than this ("1;5" or "24;2"); a longer run is
// some report the terminal sent, consumed and dropped.
constexpr size_t kMaxParameters = 8;

bool IsControl(unsigned char byte) { return byte < 0x20 || byte >= 0x7F; }

// The number that opens a parameter text ("15;2" gives 15), 1 when there is
// none (the default of every key sequence), -1 when the text starts with a
// private marker or is not a number.
int FirstParameter(const std::string& parameters) {
  if (parameters.empty() || parameters[0] == ';') return 1;
  int value = 0;
  size_t i = 0;
  for (; i < parameters.size() && parameters[i] >= '0' && parameters[i] <= '9'; ++i) {
    value = value * 10 + (parameters[i] - '0');
  }
  if (i == 0 || (i < parameters.size() && parameters[i] != ';')) return -1;
  return value;
}

// The scan code of the key that "ESC [ n ~" names, 0 when none does.
int TildeKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return kScanHome;  // 1: Linux console and screen; 7: rxvt
    case 2:
      return kScanInsert;
    case 3:
      return kScanDelete;
    case 4:
    case 8:
      return kScanEnd;
    case 5:
      return kScanPageUp;
    case 6:
      return kScanPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return kScanF1 + (number - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return kScanF1 + 5 + (number - 17);
    case 23:
      return kScanF11;
    case 24:
      return kScanF12;
    default:
      return 0;
  }
}

// The scan code of a key that ends in a letter after "ESC [" or "ESC O".
int LetterKey(unsigned char final_byte) {
  switch (final_byte) {
    case 'A':
      return kScanUp;
    case 'B':
      return kScanDown;
    case 'C':
      return kScanRight;
    case 'D':
      return kScanLeft;
    case 'H':
      return kScanHome;
    case 'F':
      return kScanEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return kScanF1 + (final_byte - 'P');
    default:
      return 0;
  }
}

}  // namespace

int KeyDecoder::TakeKey() {
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

void KeyDecoder::Extended(int scan_code) {
  keys_.push_back(kKeyExtended);
  keys_.push_back(scan_code);
}

void KeyDecoder::Feed(unsigned char byte) {
  if (!terminal_) {
    if (byte == 0) {
      Extended(kScanCtrlAt);
    } else {
      keys_.push_back(byte == '\n' ? kKeyEnter : byte);
    }
    return;
  }
  switch (state_) {
    case State::kGround:
      Ground(byte);
      break;
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsi;
        parameters_.clear();
        overlong_ = false;
        intermediate_ = false;
      } else if (byte == 'O') {
        state_ = State::kSs3;
        parameters_.clear();
      } else {
        // Esc, then another key: Alt held with it, or two quick presses.
        keys_.push_back(kKeyEsc);
        state_ = State::kGround;
        Ground(byte);
      }
      break;
    case State::kCsi:
      Csi(byte);
      break;
    case State::kCsiBracket:
      // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
      if (IsControl(byte)) {
        Restart(byte);
      } else {
        state_ = State::kGround;
        if (byte >= 'A' && byte <= 'E') Extended(kScanF1 + (byte - 'A'));
      }
      break;
    case State::kSs3:
      Ss3(byte);
      break;
  }
}

void KeyDecoder::Ground(unsigned char byte) {
  if (byte == kEsc) {
    state_ = State::kEscape;
  } else if (byte == 0) {
    Extended(kScanCtrlAt);
  } else {
    keys_.push_back(byte);
  }
}

// A control byte breaks off the sequence under way and is read afresh.
void KeyDecoder::Restart(unsigned char byte) {
  state_ = State::kGround;
  Ground(byte);
}

void KeyDecoder::Csi(unsigned char byte) {
  if (IsControl(byte)) {
    Restart(byte);
  } else if (byte == '[' && parameters_.empty() && !intermediate_) {
    state_ = State::kCsiBracket;
  } else if (byte >= 0x30 && byte <= 0x3F) {
    if (parameters_.size() < kMaxParameters) {
      parameters_ += static_cast<char>(byte);
    } else {
      overlong_ = true;
    }
  } else if (byte == '$') {
    // rxvt ends its shifted editing keys in '$' (ESC [ 2 $): no key of ours.
    state_ = State::kGround;
  } else if (byte >= 0x20 && byte <= 0x2F) {
    intermediate_ = true;
  } else {
    state_ = State::kGround;
    FinishCsi(byte);
  }
}

void KeyDecoder::FinishCsi(unsigned char final_byte) {
  if (overlong_ || intermediate_) return;
  int number = FirstParameter(parameters_);
  if (number < 0) return;
  if (final_byte == '~') {
    int scan_code = TildeKey(number);
    if (scan_code != 0) Extended(scan_code);
    return;
  }
  if (final_byte == 'Z' && number == 1) {
    Extended(kScanShiftTab);
    return;
  }
  // A letter key carries no number or 1 with a modifier ("ESC [ 1 ; 5 A").
  // Anything else with a letter (a cursor position report "ESC [ 12 ; 40 R")
  // is no key.
  int scan_code = LetterKey(final_byte);
  if (scan_code != 0 && number == 1) Extended(scan_code);
}

void KeyDecoder::Ss3(unsigned char byte) {
  if (IsControl(byte)) {
    Restart(byte);
    return;
  }
  if (byte >= '0' && byte <= '9') {
    // A modifier in the old xterm form: ESC O 5 A.
    if (parameters_.size() < kMaxParameters) parameters_ += static_cast<char>(byte);
    return;
  }
  state_ = State::kGround;
  if (int scan_code = LetterKey(byte); scan_code != 0) {
    Extended(scan_code);
    return;
  }
  // The keypad in application mode reads as the keys printed on it.
  static constexpr struct {
    unsigned char final_byte;
    int key;
  } kKeypad[] = {{'M', kKeyEnter}, {'j', '*'}, {'k', '+'}, {'l', ','},
                 {'m', '-'},       {'n', '.'}, {'o', '/'}, {'X', '='}};
  if (byte >= 'p' && byte <= 'y') {
    keys_.push_back('0' + (byte - 'p'));
    return;
  }
  for (const auto& entry : kKeypad) {
    if (entry.final_byte == byte) {
      keys_.push_back(entry.key);
      return;
    }
  }
}

void KeyDecoder::Expire() {
  if (state_ == State::kEscape) keys_.push_back(kKeyEsc);
  state_ = State::kGround;
}

void KeyDecoder::Clear() {
  keys_.clear();
  state_ = State::kGround;
  parameters_.clear();
  overlong_ = false;
  intermediate_ = false;
}

}  // namespace kavro
