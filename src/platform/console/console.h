// The text screen and the keyboard.
#ifndef KAVRO_PLATFORM_CONSOLE_CONSOLE_H_
#define KAVRO_PLATFORM_CONSOLE_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/process/wake_source.h"

namespace kavro {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;
/// The screen is written out at most this often while the program redraws it
/// in a hurry (a transfer's counts): a person sees no difference.
inline constexpr int64_t kFrameIntervalMs = 100;
/// A frame that carries nothing but counts redrawn in place (RedrawRows)
/// waits this long since the last write-out: a count that changes a dozen
/// times a second reads no better for being shown each time.
inline constexpr int64_t kCountFrameIntervalMs = 250;
/// The most rows one RedrawRows draws.
inline constexpr size_t kMostRedrawnRows = 4;

/// One row of counts redrawn in place: |text| from column 1 of |row|, then a
/// line end.
struct RedrawnRow {
  int row;
  std::string_view text;
};

// Key values as ReadKey returns them.
inline constexpr int kKeyExtended = 0;  // followed by the key's PC scan code
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEsc = 27;

/// A text screen of 25 rows of 80 columns and a keyboard. Rows and columns
/// count from 1 at the top left. Abstract so that the phases can be tested
/// without a terminal: the real console is TerminalConsole
/// (terminal_console.h), which writes a plain log (LogScreen) where the output
/// is no screen; the tests' is FakeConsole (tests/fakes/fake_console.h).
class Console {
 public:
  virtual ~Console() = default;

  /// Clears the screen; the cursor goes to column 1, row 1.
  virtual void Clear() = 0;
  /// Moves the cursor to |column|, |row|.
  virtual void MoveTo(int column, int row) = 0;
  /// Writes the program's own text at the cursor.
  virtual void Write(std::string_view text) = 0;
  /// Writes text that came from outside the program (the modem's answers):
  /// every byte that is not printable ASCII is shown as VisibleText shows it,
  /// so a device can never send the terminal a control sequence.
  virtual void WriteOutside(std::string_view text) = 0;
  /// Ends the line: the cursor goes to column 1 of the next row.
  virtual void EndLine() = 0;
  /// True when a key press is waiting. Never waits for one.
  virtual bool KeyWaiting() = 0;
  /// What a wait that must wake for a key watches: the keyboard's descriptor
  /// while keys can still come (none at the end of the input), and ready when
  /// KeyWaiting would find a key at once. A console without one gives none.
  virtual WakeSource KeyWake() { return {}; }
  /// Waits for one key press and returns it without echo: a character key as
  /// its code (Enter is 13, Esc alone is 27); a cursor, function or editing key
  /// as 0, and the next call then returns its PC scan code. When the keyboard
  /// input has ended, the run ends with an I/O failure.
  virtual int ReadKey() = 0;
  /// With the check off, Ctrl-C and Ctrl-\ reach the program as ordinary keys.
  virtual void SetBreakCheck(bool on) = 0;
  /// Called just before a question is shown: at a keyboard, every key pressed
  /// so far and not yet read is dropped, so that a key meant for something
  /// else cannot answer the question. Keys that do not come from a keyboard
  /// (a file, a pipe) are kept, to be read in order.
  virtual void DiscardTypeAhead() = 0;
  /// Hands everything drawn since the last write-out to the screen, in one
  /// write: the end of a phase, a screen that must stand before something
  /// slow. The real console also writes out by itself before it waits for a
  /// key and before the program sleeps (TerminalConsole).
  virtual void Flush() {}
  /// As Flush, but only once kFrameIntervalMs have passed since the last
  /// write-out; called where a drawing is complete by a phase that redraws
  /// a count without ever sleeping (the copy of the images).
  virtual void FlushIfDue() {}
  /// True while the screen comes out as a log (LogScreen): a file, a pipe,
  /// a terminal too small for the screen.
  virtual bool WritesLog() const { return false; }

  /// Draws each of |rows| in turn: MoveTo(1, row), Write(text), EndLine. For
  /// counts that are redrawn far more often than anyone can read them (a
  /// transfer's progress): a console that writes the screen in frames
  /// (TerminalConsole) sends only the newest of the drawings made between
  /// two write-outs where it covers the ones before, and none where the
  /// screen shows it already. What the screen shows after a write-out is
  /// what drawing every one of them would have left.
  virtual void RedrawRows(std::initializer_list<RedrawnRow> rows) {
    for (const RedrawnRow& r : rows) {
      MoveTo(1, r.row);
      Write(r.text);
      EndLine();
    }
  }

  /// Writes |number| in decimal, without leading blanks or zeros.
  void WriteNumber(long long number) { Write(std::to_string(number)); }
  /// Writes the program's own |text| and ends the line.
  void WriteLine(std::string_view text) {
    Write(text);
    EndLine();
  }
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CONSOLE_CONSOLE_H_
