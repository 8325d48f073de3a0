// The console of this machine: the terminal on standard output and the
// keyboard on standard input.
#ifndef KAVRO_PLATFORM_CONSOLE_TERMINAL_CONSOLE_H_
#define KAVRO_PLATFORM_CONSOLE_TERMINAL_CONSOLE_H_

#include <termios.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/console/key_decoder.h"
#include "platform/console/log_screen.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"

namespace kavro {

class ExitChain;

/// How long a screen may take nothing within a critical span before it counts
/// as lost.
inline constexpr int64_t kStalledScreenMs = 10000;

/// The screen and keyboard of the terminal the program runs in.
///
/// Screen: on a terminal, ANSI/VT100 sequences (clear and home, cursor
/// position, CR LF at a line end); no colour is changed and no alternate
/// screen is used, so what the program wrote stays in the terminal after it
/// ends. When standard output is not a terminal, the output reads as a log
/// (see LogScreen): plain lines, no control sequence, a progress count at
/// most about once a second. So does a terminal of fewer than 80 columns or
/// 25 rows, from the start or from a resize (SIGWINCH) on, and standard
/// error says so.
///
/// Frames: what the program draws (or the log's whole lines) collects in a
/// buffer that goes to the screen in one write: before a key is awaited, at
/// Flush, when the run ends (Restore), and before the program sleeps
/// (WatchSleeps): at once before a sleep of kFrameIntervalMs or more (a
/// modem's answer, a pause), and before a shorter one (a transfer's wake-ups)
/// once kFrameIntervalMs have passed since the last write. So the screen is
/// never behind the program for a moment that lasts. Counts redrawn in place
/// (RedrawRows) are held until the next write-out, each drawing taking the
/// place of the one before where it covers it, and go out by themselves
/// before a short sleep once kCountFrameIntervalMs have passed: a transfer
/// that redraws its counts after every block writes about four times a
/// second, a few dozen bytes each. A crash writes nothing of a frame still
/// being drawn.
///
/// Keyboard: on a terminal, raw input without echo (see KeyDecoder for the
/// key values); Ctrl-Z is an ordinary key (26), the program never stops
/// half-way with the terminal raw (a SIGTSTP sent from outside puts the
/// terminal back first: InstallSignalHandlers). Otherwise every byte is a key
/// and a line feed is Enter. When the input has ended, a key cannot be read:
/// ReadKey ends the run with kIoInputEnded.
///
/// A failed write to the screen ends the run with kIoConsoleFailed; while
/// the run is already ending, a failed write is dropped so that the status
/// stays the one the run ends with. Within a critical span
/// (ExitChain::BeginCriticalSpan) a failed write makes the screen lost
/// (ExitChain::ScreenLost) and the console quiet, and a keyboard that fails
/// counts as ended; the run goes on. Then, and while the run ends, output
/// never waits for a screen that has no room: it is held for the next write;
/// a screen that takes nothing for kStalledScreenMs within the span is
/// lost, and at the end the rest is dropped after kLastOutputMs.
class TerminalConsole : public Console, private SleepObserver {
 public:
  /// Where the screen goes: standard output, or standard error as a log
  /// (never screens, whatever it is) for a run whose standard output a
  /// program reads.
  enum class ScreenOn { kStandardOutput, kStandardErrorLog };
  /// The frames are timed on |clock|'s time line, the one the sleeps take
  /// their deadlines on.
  explicit TerminalConsole(ExitChain& exits, ScreenOn screen = ScreenOn::kStandardOutput,
                           Clock& clock = MachineClock());
  /// Puts the terminal back, as Restore does, and never fails.
  ~TerminalConsole() override;

  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  /// Looks at what standard input and output are; on a terminal keyboard,
  /// saves its settings and switches it to raw input without echo, with the
  /// break check on. Until Restore, a stop or a crash (abort, a fault) puts
  /// the saved settings back (ArmTerminalRestore). Ends the run with
  /// kIoConsoleFailed when the terminal cannot be set up.
  void Start();
  /// Writes out everything still held for the screen and puts back exactly
  /// the terminal settings that Start saved. Safe to call more than once and
  /// without Start.
  void Restore();

  void Clear() override;
  void MoveTo(int column, int row) override;
  void Write(std::string_view text) override;
  void WriteOutside(std::string_view text) override;
  void EndLine() override;
  void RedrawRows(std::initializer_list<RedrawnRow> rows) override;
  /// Reads what the keyboard has sent without waiting for more, except that
  /// an escape sequence under way is given up to kEscapeDelayMs to finish.
  /// The keyboard itself is looked at once a wake-up of the program
  /// (WakeCount), or after kFrameIntervalMs without one: a loop that asks
  /// after every block costs no system call a block, and every key is still
  /// seen, in its turn, at the next wake-up.
  bool KeyWaiting() override;
  /// Standard input until its end.
  WakeSource KeyWake() override;
  /// Gives a key already read at once; otherwise writes out the screen, then
  /// waits for a key. Ends the run through the exit chain when a termination
  /// signal arrives, and with kIoInputEnded when the input has ended.
  int ReadKey() override;
  /// With the check on, Ctrl-C and Ctrl-\ stop the run (SIGINT, SIGQUIT);
  /// off, they read as the keys 3 and 28.
  void SetBreakCheck(bool on) override;
  /// At a terminal keyboard: drops what the terminal holds unread (tcflush)
  /// and what the key decoder holds.
  void DiscardTypeAhead() override;
  void Flush() override;
  void FlushIfDue() override;
  bool WritesLog() const override { return log_ != nullptr; }

 private:
  void BeforeSleep(int64_t deadline_ns) override;
  void ApplyTerminalMode();
  void ReadInput(int timeout_ms);
  void WriteOut();
  void Emit(std::string_view bytes);
  // Puts the held counts (RedrawRows) into the frame, unless the screen
  // shows them already.
  void DrawHeld();
  void TakeLogOutput();
  void RestoreQuietly(bool may_fail);
  std::string WriteWithoutWaiting();
  void LoseInput(const char* call, const std::string& reason);
  void FollowResize();
  void FitScreen();

  ExitChain& exits_;
  Clock& clock_;
  int screen_fd_;
  std::string screen_name_;
  bool started_ = false;
  bool output_is_terminal_ = true;
  bool input_is_terminal_ = false;
  bool raw_ = false;  // the saved settings must be put back
  bool break_check_ = true;
  bool input_ended_ = false;
  bool output_failed_ = false;
  bool started_output_ = false;  // something has gone to the screen
  termios saved_{};
  KeyDecoder decoder_;
  int64_t last_input_ms_ = 0;  // when the last keyboard byte arrived
  std::unique_ptr<LogScreen> log_;
  std::string out_;  // bytes for standard output not yet written
  static constexpr int kTwinNotOpened = -2;
  int twin_ = kTwinNotOpened;   // standard output without waiting (OpenNonBlockingTwin)
  int64_t held_since_ms_ = -1;  // since when the screen has taken nothing
  int64_t written_ns_ = 0;      // when the buffer last went to the screen (clock_)
  // Counts redrawn in place: the newest drawing, not yet in out_, and the
  // last one that went into out_, which the screen shows while drawn_stands_
  // (nothing else has been drawn since).
  struct RedrawnRows {
    size_t count = 0;
    std::array<int, kMostRedrawnRows> row{};
    std::array<std::string, kMostRedrawnRows> text;
    bool Same(const RedrawnRows& other) const;
    // True when this drawing writes over every cell of |earlier|.
    bool Covers(const RedrawnRows& earlier) const;
  };
  RedrawnRows held_;
  bool holding_ = false;
  RedrawnRows next_;  // the drawing being taken in, its texts' room kept
  RedrawnRows drawn_;
  bool drawn_stands_ = false;
  bool counts_only_ = false;  // out_ holds nothing but drawings of counts
  // The wake-up at which the keyboard was last read; none at first.
  uint64_t looked_wake_ = ~uint64_t{0};
  int64_t looked_ns_ = 0;     // and when
  int calls_since_look_ = 0;  // KeyWaiting's calls in that wake-up since then
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_CONSOLE_TERMINAL_CONSOLE_H_
