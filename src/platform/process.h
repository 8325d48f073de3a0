// The process: its chain of exit routines, termination, signals.
#ifndef KAVRO_PLATFORM_PROCESS_H_
#define KAVRO_PLATFORM_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

namespace kavro {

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

  /// Installs |routine| in front of every routine installed so far.
  void Push(Routine routine);

  /// Ends the run with |status|: takes each routine off the stack and runs it,
  /// newest first, then writes the reports (AddReport) to standard error, one
  /// line each, and throws Termination{status}. A routine that terminates
  /// again only changes the status; every routine still runs once.
  [[noreturn]] void Terminate(int status);

  /// Ends the run with an I/O failure: |number| becomes the status, and after
  /// the exit routines one line on standard error says |what| failed.
  [[noreturn]] void FailIo(int number, const std::string& what);

  /// Adds a line for standard error, written after the program's last screen
  /// line when the run ends (the device and reason of a port that failed).
  /// The line is written as VisibleText shows it: no byte of a device name or
  /// a path reaches the terminal as a control character.
  void AddReport(const std::string& line);

  /// Ends the run with status 128 + the signal when SIGTERM, SIGHUP, SIGINT or
  /// SIGQUIT has arrived. Every waiting loop calls this; it does nothing while
  /// the run is already ending.
  void CheckSignals();

  /// True once Terminate has begun.
  bool terminating() const { return terminating_; }

 private:
  std::vector<Routine> routines_;
  std::vector<std::string> reports_;
  bool terminating_ = false;
};

/// Makes the termination signals set a flag that ExitChain::CheckSignals
/// reads, and ignores SIGPIPE so that a closed output shows as a write error.
void InstallSignalHandlers();

/// The number of the termination signal that arrived, 0 when none did.
int PendingSignal();

/// The path of the running program file.
std::string RunningProgramPath();

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_H_
