// Runs a program in a pseudo-terminal of 80 x 25 and reads its screen back
// through a terminal emulator, as a user would see it.
#ifndef KAVRO_TESTS_SUPPORT_TERMINAL_SESSION_H_
#define KAVRO_TESTS_SUPPORT_TERMINAL_SESSION_H_

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace kavro {

struct SessionOptions {
  /// The program and its arguments; argv[0] is the program's path.
  std::vector<std::string> argv;
  /// "NAME=value" entries added to (or replacing in) the test's environment.
  std::vector<std::string> environment;
  /// The program's working directory; empty: the test's.
  std::string directory;
  /// Standard error to a pipe of its own (read with StandardError) instead of
  /// the terminal.
  bool separate_standard_error = false;
  /// Standard output to a pipe (read with StandardOutput) instead of the
  /// terminal: the program then runs as with its output sent to a log.
  bool capture_standard_output = false;
  /// When set, standard input is a pipe that carries these bytes and then
  /// ends, instead of the terminal's keyboard.
  std::optional<std::string> standard_input;
  /// The size the terminal tells the program (the emulator stays 80 x 25).
  int columns = 80;
  int rows = 25;
};

/// One run of a program in its own pseudo-terminal (it is the session leader
/// and the terminal is its controlling terminal, so Ctrl-C typed raises
/// SIGINT in it). Every wait pumps the program's output into the emulator and
/// answers the terminal's queries, and ends at its deadline: a test never
/// hangs. A program still running when the session ends is killed.
///
/// Failures to start (no such program) are reported as test failures.
class TerminalSession {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultTimeout{10000};

  explicit TerminalSession(const SessionOptions& options);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Sends |keys| to the program as typed on its keyboard ("\r" is Enter,
  /// "\x1b[A" the Up key, "\x03" Ctrl-C).
  void Type(std::string_view keys);

  /// Row |row| (from 1) as shown, trailing blanks removed.
  std::string Row(int row);
  /// The whole screen, rows joined with '\n', trailing blanks and empty rows
  /// at the end removed.
  std::string Screen();
  /// The cursor: column, row, from 1.
  std::pair<int, int> Cursor();
  /// Every byte the program sent to the terminal so far.
  const std::string& Output();

  /// Pumps output until |done| holds or |timeout| runs out; gives whether it
  /// held. |done| is evaluated after each piece of output and while waiting.
  bool WaitFor(const std::function<bool()>& done, Duration timeout = kDefaultTimeout);
  /// Waits until |text| shows anywhere on the screen.
  bool WaitForText(std::string_view text, Duration timeout = kDefaultTimeout);
  /// Waits until row |row| shows exactly |text| (trailing blanks ignored).
  bool WaitForRow(int row, std::string_view text, Duration timeout = kDefaultTimeout);

  /// Waits for the program to end and gives its exit status (128 + the
  /// signal when a signal killed it), or nothing at the deadline. Output
  /// keeps being read meanwhile, and all of it is in once this returns.
  std::optional<int> WaitExit(Duration timeout = kDefaultTimeout);
  /// Sends |signal_number| to the program.
  void Kill(int signal_number);
  bool running() const { return !status_.has_value(); }
  pid_t pid() const { return pid_; }

  /// What the program wrote to standard error or standard output so far,
  /// when those go to pipes (SessionOptions).
  const std::string& StandardError();
  const std::string& StandardOutput();
  /// Closes the reading end of the standard output pipe: the program's next
  /// write to it fails.
  void CloseStandardOutput();
  /// Closes the terminal as a window that is closed or a connection that
  /// drops: the program's side hangs up (SIGHUP, then EIO). The screen keeps
  /// what it showed; the terminal's settings can no longer be read.
  void CloseTerminal();
  /// Stops taking the program's output, as a connection that stalls: once
  /// the terminal's buffer is full, a write to it waits.
  void StopReadingTerminal() { reading_terminal_ = false; }
  /// Gives the terminal a new size, as a window resized: the program gets
  /// SIGWINCH.
  void Resize(int columns, int rows);

  /// The terminal's settings now (as the program leaves them, once it has
  /// ended), in the form of `stty -g`; and as they were before the program
  /// started.
  std::string TerminalSettings();
  const std::string& InitialTerminalSettings() const { return initial_settings_; }
  termios TerminalAttributes();

 private:
  bool Pump(int timeout_ms);
  void Feed(const char* bytes, size_t count);
  bool Reap(bool block);
  static void OnTerminalOutput(const char* bytes, size_t count, void* self);

  int master_ = -1;
  bool reading_terminal_ = true;
  int pidfd_ = -1;  // readable once the program has ended
  int slave_ = -1;  // kept open so the terminal and its settings outlive the program
  int stdout_pipe_ = -1;
  int stderr_pipe_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::string output_;
  std::string standard_output_;
  std::string standard_error_;
  std::string initial_settings_;
  std::string answers_;  // the emulator's replies to the program's queries
};

/// The settings of a terminal in the form of `stty -g`.
std::string FormatTerminalSettings(const termios& settings);

/// Row |row| (from 1) of a libvterm |screen| as a user reads it: UTF-8,
/// trailing blanks trimmed; empty outside the screen.
std::string ScreenRowText(VTermScreen* screen, int row);

/// The path of a program in the build folder. With KAVRO_TEST_CARRIER=1
/// "kavro-upgrade" is the static carrier (carrier/kavro-upgrade), so that
/// one suite runs against either build.
std::string BuiltProgram(const std::string& name);

/// kavro-upgrade as the tests run it (build/tests/kavro-upgrade-test): the
/// same program, whose trust folders lie under $KAVRO_TEST_TRUST_ROOT, and
/// without it nowhere, never the machine's own. With KAVRO_TEST_CARRIER=1
/// its static build, tests/carrier/kavro-upgrade-test.
std::string UpgradeProgram();

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_TERMINAL_SESSION_H_
