// Every way out of the program passes through here, so that clean-up runs
// exactly once.
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/process/crash_cleanup.h"
#include "platform/text.h"

namespace kavro {

namespace {

// Everything a handler reads or writes. The handlers use only
// async-signal-safe calls; the program's own code reads the flags when it
// next looks (CheckSignals, TakeResize).
volatile sig_atomic_t g_pending_signal = 0;
volatile sig_atomic_t g_critical_span = 0;
volatile sig_atomic_t g_hangup_in_critical_span = 0;
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_terminal_armed = 0;
termios g_terminal_saved;
termios g_terminal_raw;
struct sigaction g_previous_crash_actions[NSIG];

// The signals whose default action ends the process without a core dump.
constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                       SIGXFSZ, SIGPWR,  SIGSTKFLT, SIGIO};
// A fault of the program itself: the process dies of it, with a core.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

template <typename Visit>
void ForEachTerminationSignal(Visit visit) {
  for (int signal_number : kTerminationSignals) visit(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
}

bool InForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void NoteSignal(int signal_number) {
  // A critical span goes on without its terminal: a device must not be left
  // half-programmed because a connection dropped.
  if (signal_number == SIGHUP && g_critical_span) {
    g_hangup_in_critical_span = 1;
    return;
  }
  if (g_pending_signal == 0) g_pending_signal = signal_number;
}

void NoteResize(int) { g_resized = 1; }

void PutTerminalBack() {
  // A background process that touches the terminal would be stopped itself.
  if (g_terminal_armed && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_saved);
}

void StopWithTerminalBack(int) {
  if (g_critical_span) return;
  int saved_errno = errno;
  PutTerminalBack();
  // SIGSTOP, not SIGTSTP: a stop that was asked for must happen also where
  // the system would drop SIGTSTP (a process group without a shell).
  raise(SIGSTOP);
  errno = saved_errno;
}

void MakeTerminalRawAgain(int) {
  int saved_errno = errno;
  if (g_terminal_armed && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_raw);
  errno = saved_errno;
}

void CleanUpAfterCrash(int signal_number) {
  PutTerminalBack();
  g_terminal_armed = 0;
  RemoveRememberedAfterCrash();
  // What can still be told: the line on standard error, the trace, a report.
  ReportCrash(signal_number, g_critical_span != 0);
  // Die of the signal as before: the default action, or the report of a
  // sanitizer that installed its handler first.
  sigaction(signal_number, &g_previous_crash_actions[signal_number], nullptr);
  raise(signal_number);
}

void Install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

ExitChain::~ExitChain() { g_critical_span = 0; }

void ExitChain::Push(Routine routine) { routines_.push_back(std::move(routine)); }

void ExitChain::Terminate(int status) {
  terminating_ = true;
  // The exit routines may wait (a helper that hands a device back): a
  // signal must cut that short as anywhere else.
  SignalsHeldBetweenSleeps::Release();
  // Each routine leaves the stack before it runs, so none is entered twice,
  // even when it ends the run itself.
  while (!routines_.empty()) {
    Routine routine = std::move(routines_.back());
    routines_.pop_back();
    routine(status);
  }
  g_critical_span = 0;
  WriteReports();
  throw Termination{status};
}

void ExitChain::WriteReports() {
  // Standard error may be gone with the screen, or stalled with it: a line it
  // cannot take is dropped, and the run still ends.
  std::string lines;
  for (const std::string& line : reports_) lines += line + "\n";
  if (!lines.empty() && !ending_line_.empty()) lines += ending_line_ + "\n";
  if (!closing_report_.empty()) lines += VisibleText(closing_report_) + "\n";
  std::fflush(stderr);
  if (!lines.empty()) WriteWithinLimit(STDERR_FILENO, lines, kLastOutputMs);
  reports_.clear();
  closing_report_.clear();
}

void ExitChain::FailIo(IoFailure failure) {
  AddReport("kavro-upgrade: " + failure.Line());
  const int status = failure.status->number;
  io_failures_.push_back(std::move(failure));
  Terminate(status);
}

// Device names, paths and the system's own texts come from outside the
// program: a control character among them must not reach the terminal that
// standard error often is.
void ExitChain::AddReport(const std::string& line) { reports_.push_back(VisibleText(line)); }

void ExitChain::CheckSignals() {
  if (terminating_) return;
  if (g_hangup_in_critical_span) {
    g_hangup_in_critical_span = 0;
    ScreenLost("hang-up (SIGHUP)");
  }
  int signal_number = PendingSignal();
  if (signal_number != 0) Terminate(kSignalStatusBase + signal_number);
}

void ExitChain::BeginCriticalSpan() {
  // From here on a hang-up is no longer a reason to stop; one that came
  // before still is.
  g_critical_span = 1;
  CheckSignals();
}

void ExitChain::EndCriticalSpan() { g_critical_span = 0; }

bool ExitChain::in_critical_span() const { return g_critical_span != 0; }

void ExitChain::ScreenLost(const std::string& reason) {
  if (screen_lost_) return;
  screen_lost_ = true;
  std::string line = "kavro-upgrade: the screen is lost (" + reason +
                     "); the upload goes on, and the exit status tells how it ended\n";
  // Standard error is often the very terminal that stopped taking output:
  // the line must not hold the upload up.
  std::fflush(stderr);
  WriteWithinLimit(STDERR_FILENO, line, 0);
  if (note_sink_) note_sink_("screen lost: " + reason + "; the upload goes on");
}

void FillClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one, as long as the ones
    // below it are open, which the order of the loop sees to.
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void InstallSignalHandlers() {
  // No SA_RESTART for the termination signals: a blocking call returns EINTR
  // and the loop around it sees the flag at once.
  ForEachTerminationSignal([](int signal_number) { Install(signal_number, NoteSignal, 0); });
  signal(SIGPIPE, SIG_IGN);
  Install(SIGWINCH, NoteResize, SA_RESTART);
  Install(SIGTSTP, StopWithTerminalBack, SA_RESTART);
  Install(SIGCONT, MakeTerminalRawAgain, SA_RESTART);

  static bool crash_handlers_installed = false;
  if (!crash_handlers_installed) {
    crash_handlers_installed = true;
    struct sigaction action = {};
    action.sa_handler = CleanUpAfterCrash;
    sigemptyset(&action.sa_mask);
    // Once: a fault inside the clean-up itself ends the process at once.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signal_number : kCrashSignals) {
      sigaction(signal_number, &action, &g_previous_crash_actions[signal_number]);
    }
  }
}

sigset_t WakingSignals() {
  sigset_t set;
  sigemptyset(&set);
  ForEachTerminationSignal([&set](int signal_number) { sigaddset(&set, signal_number); });
  return set;
}

int PendingSignal() { return g_pending_signal; }

namespace {

bool g_signals_held = false;
sigset_t g_mask_outside_hold;

}  // namespace

SignalsHeldBetweenSleeps::SignalsHeldBetweenSleeps() {
  if (g_signals_held) return;
  static const sigset_t waking = WakingSignals();
  if (pthread_sigmask(SIG_BLOCK, &waking, &g_mask_outside_hold) != 0) return;
  g_signals_held = true;
  owner_ = true;
}

SignalsHeldBetweenSleeps::~SignalsHeldBetweenSleeps() {
  if (owner_) Release();
}

const sigset_t* SignalsHeldBetweenSleeps::SleepMask() {
  return g_signals_held ? &g_mask_outside_hold : nullptr;
}

void SignalsHeldBetweenSleeps::Release() {
  if (!g_signals_held) return;
  g_signals_held = false;
  pthread_sigmask(SIG_SETMASK, &g_mask_outside_hold, nullptr);
}

bool TakeResize() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

void ArmTerminalRestore(const termios& saved, const termios& raw) {
  // Kept from the handlers while the settings change, so that none of them
  // reads half of a new one.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal_number : kCrashSignals) sigaddset(&blocked, signal_number);
  sigaddset(&blocked, SIGTSTP);
  sigaddset(&blocked, SIGCONT);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  g_terminal_saved = saved;
  g_terminal_raw = raw;
  g_terminal_armed = 1;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void DisarmTerminalRestore() { g_terminal_armed = 0; }

int OpenNonBlockingTwin(int fd) {
  struct stat found;
  if (fstat(fd, &found) != 0 || !(S_ISCHR(found.st_mode) || S_ISFIFO(found.st_mode))) return -1;
  // A twin never writes where |fd| may not: a closed stream that stands on
  // /dev/null for reading only stays a stream that takes nothing.
  const int access = fcntl(fd, F_GETFL);
  if (access < 0 || (access & O_ACCMODE) == O_RDONLY) return -1;
  // Opening the path anew makes a description of its own, so O_NONBLOCK
  // stays with it; the file must still be the same one.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int twin = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (twin < 0) return -1;
  struct stat opened;
  if (fstat(twin, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino ||
      opened.st_rdev != found.st_rdev) {
    close(twin);
    return -1;
  }
  return twin;
}

bool WriteWithinLimit(int fd, std::string_view text, int64_t limit_ms) {
  int twin = OpenNonBlockingTwin(fd);
  int out = twin >= 0 ? twin : fd;
  int64_t waited_ms = 0;
  int error = 0;
  while (!text.empty()) {
    ssize_t written = write(out, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<size_t>(written));
      waited_ms = 0;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited_ms < limit_ms) {
      pollfd room = {out, POLLOUT, 0};
      poll(&room, 1, 100);
      waited_ms += 100;
      continue;
    }
    error = written < 0 ? errno : EIO;
    break;
  }
  if (twin >= 0) close(twin);
  if (text.empty()) return true;
  errno = error;
  return false;
}

bool StandardErrorIsStandardOutput() {
  struct stat out, err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

std::string RunningProgramPath() { return "/proc/self/exe"; }

std::string ProgramFileName(const std::string& path) {
  if (path == RunningProgramPath()) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      return VisibleText(std::string_view(target, static_cast<size_t>(n)));
    }
  }
  return VisibleText(path);
}

}  // namespace kavro
