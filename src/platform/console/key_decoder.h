// Turns the bytes a terminal sends for key presses into the key values of a
// PC keyboard.
#ifndef KAVRO_PLATFORM_CONSOLE_KEY_DECODER_H_
#define KAVRO_PLATFORM_CONSOLE_KEY_DECODER_H_

#include <deque>
#include <string>

namespace kavro {

/// PC scan codes of the keys that read as 0 followed by the code.
enum ScanCode : int {
  kScanCtrlAt = 3,  // Ctrl-@ (the terminal sends NUL)
  kScanShiftTab = 15,
  kScanF1 = 59,  // F1 to F10 are 59 to 68
  kScanF10 = 68,
  kScanHome = 71,
  kScanUp = 72,
  kScanPageUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPageDown = 81,
  kScanInsert = 82,
  kScanDelete = 83,
  kScanF11 = 133,
  kScanF12 = 134,
};

/// How long a terminal may take between the bytes of one key's escape
/// sequence. An Esc with nothing after it for this long is the Esc key.
inline constexpr int kEscapeDelayMs = 50;

/// Decodes keyboard bytes one at a time.
///
/// From a terminal, the escape sequences of the cursor, editing and function
/// keys (CSI "ESC [" and SS3 "ESC O" forms as xterm, the Linux console, rxvt
/// and screen/tmux send them, also with a modifier parameter, which is
/// ignored: Ctrl-Up reads as Up) become two values, 0 and the scan code. The
/// keypad in application mode reads as the keys printed on it. A sequence the
/// decoder does not know (a mouse or focus report, an unknown key) is
/// consumed to its last byte and yields nothing. A control byte inside a
/// sequence ends it unfinished, and the byte counts as a key of its own. Esc
/// followed by another key (Alt and a key) reads as Esc, then that key.
///
/// Everywhere, NUL (Ctrl-@ or Ctrl-Space) reads as 0, 3, as on a PC, so that
/// it is never taken for the first half of an extended key.
///
/// Without a terminal (|terminal| false), every byte is a key of its own
/// value, except that a line feed reads as Enter (13) and NUL as above.
class KeyDecoder {
 public:
  explicit KeyDecoder(bool terminal = true) : terminal_(terminal) {}

  /// Takes the next byte from the keyboard; any keys it completes become
  /// available to TakeKey.
  void Feed(unsigned char byte);
  void Feed(const std::string& bytes) {
    for (char c : bytes) Feed(static_cast<unsigned char>(c));
  }

  /// Tells the decoder that no byte followed within kEscapeDelayMs: a lone Esc
  /// becomes the Esc key (27); a sequence begun but not finished is dropped.
  void Expire();

  /// True while an escape sequence has begun and is not finished. The caller
  /// waits at most kEscapeDelayMs for more bytes and then calls Expire.
  bool pending() const { return state_ != State::kGround; }

  /// Drops every key value ready and any sequence under way.
  void Clear();

  /// True when a key value is ready.
  bool HasKey() const { return !keys_.empty(); }
  /// Takes the oldest ready key value. Only when HasKey.
  int TakeKey();

 private:
  enum class State { kGround, kEscape, kCsi, kCsiBracket, kSs3 };

  void Ground(unsigned char byte);
  void Csi(unsigned char byte);
  void Ss3(unsigned char byte);
  void FinishCsi(unsigned char final_byte);
  void Extended(int scan_code);
  void Restart(unsigned char byte);

  bool terminal_;
  State state_ = State::kGround;
  // The parameter bytes of the sequence under way (digits, ';' and the
  // private markers), kept only up to a short length.
  std::string parameters_;
  bool overlong_ = false;
  bool intermediate_ = false;
  std::deque<int> keys_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CONSOLE_KEY_DECODER_H_
