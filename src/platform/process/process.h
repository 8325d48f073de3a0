// The process: its chain of exit routines, termination, signals.
#ifndef KAVRO_PLATFORM_PROCESS_PROCESS_H_
#define KAVRO_PLATFORM_PROCESS_PROCESS_H_

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/io_failure.h"
#include "status/status.h"

namespace kavro {

/// How long the last output of a run (its last screen lines, the lines on
/// standard error) may wait for a terminal or pipe that takes nothing.
inline constexpr int64_t kLastOutputMs = 2000;

/// Thrown by ExitChain::Terminate once every exit routine has run. The
/// program's main catches it and returns |status|; nothing else may catch it.
struct Termination {
  int status;
};

/// The stack of exit routines. Terminating runs each routine once, newest
/// first, then ends the run with the status.
class ExitChain {
 public:
  using Routine = std::function<void(int status)>;
  using NoteSink = std::function<void(std::string_view text)>;

  ExitChain() = default;
  /// Closes a critical span that is still open (see BeginCriticalSpan).
  ~ExitChain();
  ExitChain(const ExitChain&) = delete;
  ExitChain& operator=(const ExitChain&) = delete;

  /// Installs |routine| in front of every routine installed so far.
  void Push(Routine routine);

  /// Ends the run with |status|: takes each routine off the stack and runs it,
  /// newest first, then writes the reports (AddReport) to standard error, one
  /// line each, the closing report last, and throws Termination{status}. A
  /// routine that terminates again only changes the status; every routine
  /// still runs once. No critical span is open afterwards.
  [[noreturn]] void Terminate(int status);

  /// Ends the run with an I/O failure: its status's number becomes the exit
  /// status, the failure is kept (io_failures), and after the exit routines
  /// one line on standard error says what failed (IoFailure::Line).
  [[noreturn]] void FailIo(IoFailure failure);
  /// The same for |call| on |subject| failing for |reason|; without a call,
  /// |reason| alone says what happened.
  [[noreturn]] void FailIo(const Status& status, std::string call, std::string subject,
                           std::string reason) {
    FailIo(IoFailure{&status, std::move(call), std::move(subject), std::move(reason)});
  }
  /// Every I/O failure that ended the run, in the order they came: one, or
  /// more where an exit routine failed again.
  const std::vector<IoFailure>& io_failures() const { return io_failures_; }

  /// Adds a line for standard error, written after the program's last screen
  /// line when the run ends (the device and reason of a port that failed).
  /// The line is written as VisibleText shows it: no byte of a device name or
  /// a path reaches the terminal as a control character.
  void AddReport(const std::string& line);
  /// Writes the reports added so far, and the closing report, to standard
  /// error as Terminate does, for a job that ends without Terminate (a
  /// listing); none is written again.
  void WriteReports();
  /// The line standard error ends with, after every other report.
  void SetClosingReport(const std::string& line) { closing_report_ = line; }
  /// The outcome's line of a screen that standard error shares: reports
  /// written after it (the clean-up's) repeat it after them, so that it
  /// stays the last text the user reads; only the closing report follows.
  void SetEndingLine(const std::string& line) { ending_line_ = line; }

  /// Ends the run with status 128 + the signal when a signal that ends a
  /// process has arrived (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, ...).
  /// Within a critical span, a hang-up does not end the run: it
  /// counts as the screen lost (ScreenLost). Every waiting loop calls this; it
  /// does nothing while the run is already ending.
  void CheckSignals();

  /// Opens a critical span: a stretch of the run that must not be broken off
  /// because the user's terminal went away (a device being reprogrammed).
  /// A termination signal that came before ends the run here. Meanwhile a
  /// lost screen, keyboard or terminal does not end the run (see ScreenLost),
  /// and SIGTSTP is ignored; a deliberate SIGTERM, SIGINT or SIGQUIT still
  /// ends it.
  void BeginCriticalSpan();
  /// Closes the critical span.
  void EndCriticalSpan();
  bool in_critical_span() const;

  /// The screen can no longer be written (|reason|: the call and the
  /// system's reason, or the hang-up). Only within a critical span:
  /// the run goes on without a screen. The first call writes one line on
  /// standard error (when it still works) and a note in the trace (see
  /// set_note_sink); later calls do nothing.
  void ScreenLost(const std::string& reason);
  /// True once ScreenLost has been called: nothing more goes to the screen.
  bool screen_lost() const { return screen_lost_; }

  /// Where ScreenLost and Note note what happened (the trace).
  void set_note_sink(NoteSink sink) { note_sink_ = std::move(sink); }
  /// Notes |text| where set_note_sink says (nowhere without a sink).
  void Note(const std::string& text) {
    if (note_sink_) note_sink_(text);
  }

  /// True once Terminate has begun.
  bool terminating() const { return terminating_; }

 private:
  std::vector<Routine> routines_;
  std::vector<std::string> reports_;
  std::vector<IoFailure> io_failures_;
  std::string closing_report_;
  std::string ending_line_;
  NoteSink note_sink_;
  bool terminating_ = false;
  bool screen_lost_ = false;
};

/// Makes every signal that ends a process by default (SIGTERM, SIGHUP,
/// SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
/// SIGXFSZ, SIGPWR, SIGSTKFLT, SIGIO and the real-time signals) only set a
/// flag that ExitChain::CheckSignals reads; ignores SIGPIPE, so that a closed
/// output shows as a write error; notes SIGWINCH (TakeResize). SIGTSTP puts
/// the terminal back (ArmTerminalRestore) and stops the process, except while
/// a critical span is open, when it is ignored; SIGCONT makes the terminal
/// raw again while the program is in the foreground. A crash (SIGSEGV,
/// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) puts the terminal back,
/// removes what RememberForCrash holds, tells what the CrashReporter tells
/// (SetCrashReporter), and dies of the signal as it would have (through a
/// sanitizer's report, where one was installed first).
///
/// The termination signals interrupt a blocking call (EINTR); the others
/// restart it where the system can.
void InstallSignalHandlers();

/// Opens /dev/null, for reading only, on each of the descriptors 0, 1 and 2
/// that is closed, so that no file or port the program opens later takes
/// one of them (a port on descriptor 2, a trace on descriptor 1, where the
/// screen would then go). A read of such a stream finds its end and a write
/// fails with EBADF: the program meets the stream as gone, as it would have.
/// Call it first, before anything opens a file.
void FillClosedStandardStreams();

/// The signals whose arrival a wait must not sleep through: every one that
/// sets the flag of CheckSignals, and SIGWINCH. A wait that blocks them
/// outside its sleep and unblocks them in it (ppoll) sees each at once.
sigset_t WakingSignals();

/// The number of the termination signal that arrived and ends the run, 0
/// when none did. A hang-up within a critical span is not one.
int PendingSignal();

/// Keeps the signals of WakingSignals blocked between the sleeps of a busy
/// stretch (a transfer, which sleeps twenty times a second), so that each
/// sleep lets them in through ppoll's own mask without two calls around it
/// (WaitReady). Only a loop whose every other call returns at once may hold
/// one: a blocking call made meanwhile is not interrupted by those signals.
/// The run's end (ExitChain::Terminate) lets them in again before its exit
/// routines run, and so does the destructor; one inside another does
/// nothing.
class SignalsHeldBetweenSleeps {
 public:
  SignalsHeldBetweenSleeps();
  ~SignalsHeldBetweenSleeps();
  SignalsHeldBetweenSleeps(const SignalsHeldBetweenSleeps&) = delete;
  SignalsHeldBetweenSleeps& operator=(const SignalsHeldBetweenSleeps&) = delete;

  /// The mask a sleep is to use while signals are held (those of
  /// WakingSignals let in); null when none are held.
  static const sigset_t* SleepMask();
  /// Lets the signals in again now, if they are held.
  static void Release();

 private:
  bool owner_ = false;
};

/// True once, after the terminal's size has changed (SIGWINCH).
bool TakeResize();

/// The terminal settings a stop or a crash puts back (|saved|) and those that
/// SIGCONT applies again (|raw|). Until DisarmTerminalRestore.
void ArmTerminalRestore(const termios& saved, const termios& raw);
void DisarmTerminalRestore();

/// A second descriptor for |fd|, a terminal or a pipe, whose writes never
/// wait: where the other side has no room, a write fails with EAGAIN, and
/// others who share |fd| are not affected. -1 where there is none (a file,
/// a socket, a pipe without a reader). The caller closes it.
int OpenNonBlockingTwin(int fd);

/// Writes |text| to |fd| and waits at most |limit_ms| for room in a terminal
/// or pipe that takes nothing (0: writes what fits now); the rest is dropped,
/// and so is everything on a failure. True when all of |text| was written;
/// otherwise errno says why (EAGAIN: the limit passed without room).
bool WriteWithinLimit(int fd, std::string_view text, int64_t limit_ms);

/// True when standard error writes to the same file or terminal as standard
/// output, so that a line for one shows on the other.
bool StandardErrorIsStandardOutput();

/// The path of the running program file.
std::string RunningProgramPath();

/// The name to show a user for the program file at |path|: for the running
/// program's own link (/proc/self/exe) the file it points to, otherwise
/// |path|; every byte that is not printable ASCII shown as VisibleText shows
/// it, so the text is safe for a terminal.
std::string ProgramFileName(const std::string& path);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_PROCESS_H_
