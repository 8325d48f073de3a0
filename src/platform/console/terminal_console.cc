// The console service on a Linux terminal: raw keys, screen writes that never
// block, and the terminal put back.
#include "platform/console/terminal_console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/time/ready_wait.h"
#include "status/status.h"

namespace kavro {

namespace {

// How long one wait for a key blocks before it looks at the signal flag
// again. A signal interrupts the wait anyway; this only bounds the case of a
// signal that arrived just before the wait began.
constexpr int kKeyPollMs = 100;

// A frame this large goes out without waiting for its end: only a drawing
// that never sleeps nor finishes comes near it.
constexpr size_t kLargestFrame = 64 * 1024;

constexpr int64_t kFrameIntervalNs = kFrameIntervalMs * 1000000;
// Within one wake-up, KeyWaiting asks the clock whether the program has been
// busy long enough to look at the keyboard again once in this many calls.
constexpr int kKeyCallsPerBusyCheck = 16;
constexpr int64_t kCountFrameIntervalNs = kCountFrameIntervalMs * 1000000;

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int SetTerminal(const termios& settings) {
  int result;
  do {
    result = tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Writes all of |bytes| to |fd|. Returns an empty text on success, else the
// system's reason. A termination signal that interrupts a write that cannot go
// on (a terminal nobody reads) gives up on the rest, so the run can end.
std::string WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      if (PendingSignal() != 0) return {};
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output was left non-blocking by someone else: wait until it
      // takes more.
      pollfd out = {fd, POLLOUT, 0};
      if (poll(&out, 1, kKeyPollMs) < 0 && errno == EINTR && PendingSignal() != 0) return {};
      continue;
    }
    return written < 0 ? std::strerror(errno) : "nothing written";
  }
  return {};
}

}  // namespace

TerminalConsole::TerminalConsole(ExitChain& exits, ScreenOn screen, Clock& clock)
    : exits_(exits),
      clock_(clock),
      screen_fd_(screen == ScreenOn::kStandardOutput ? STDOUT_FILENO : STDERR_FILENO),
      screen_name_(screen == ScreenOn::kStandardOutput ? "standard output" : "standard error"),
      // On standard error the screen is always the log: it is the one
      // account of a run whose standard output a program reads.
      output_is_terminal_(screen == ScreenOn::kStandardOutput && isatty(STDOUT_FILENO) == 1),
      input_is_terminal_(isatty(STDIN_FILENO) == 1),
      decoder_(input_is_terminal_) {
  if (!output_is_terminal_) log_ = std::make_unique<LogScreen>(MonotonicMs);
}

TerminalConsole::~TerminalConsole() {
  UnwatchSleeps(this);
  RestoreQuietly(false);
  if (twin_ >= 0) close(twin_);
}

void TerminalConsole::Start() {
  if (started_) return;
  started_ = true;
  written_ns_ = clock_.NowNs();
  WatchSleeps(this);
  TakeResize();
  FitScreen();
  if (!input_is_terminal_) return;
  if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
    exits_.FailIo(kIoConsoleFailed, "tcgetattr", "standard input", std::strerror(errno));
  }
  raw_ = true;
  ApplyTerminalMode();
}

void TerminalConsole::ApplyTerminalMode() {
  if (!raw_) return;
  termios mode = saved_;
  // Raw keys: no line editing, no echo, no translation of CR, no XON/XOFF (so
  // Ctrl-S and Ctrl-Q are keys and can never freeze the screen), no break
  // interrupt. Output processing is left as it was: the screen's own line
  // ends are CR LF already.
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  if (break_check_) {
    mode.c_lflag |= ISIG;
  } else {
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  // Even with the break check on, Ctrl-Z must not stop the program with the
  // terminal raw and the modem half-programmed.
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // A stop or a crash puts the saved settings back; SIGCONT applies these
  // again.
  ArmTerminalRestore(saved_, mode);
  if (SetTerminal(mode) != 0) {
    exits_.FailIo(kIoConsoleFailed, "tcsetattr", "standard input", std::strerror(errno));
  }
}

void TerminalConsole::SetBreakCheck(bool on) {
  break_check_ = on;
  ApplyTerminalMode();
}

void TerminalConsole::Restore() { RestoreQuietly(true); }

void TerminalConsole::RestoreQuietly(bool may_fail) {
  // The settings first: whatever happens to the output, the terminal must not
  // stay raw.
  if (raw_) {
    raw_ = false;
    DisarmTerminalRestore();
    if (SetTerminal(saved_) != 0 && may_fail && !exits_.terminating()) {
      exits_.FailIo(kIoConsoleFailed, "tcsetattr", "standard input", std::strerror(errno));
    }
  }
  if (log_ != nullptr) {
    log_->Flush();
    TakeLogOutput();
  }
  DrawHeld();
  if (may_fail) {
    WriteOut();
  } else {
    // From the destructor: write what is left, but never end the run here.
    if (!output_failed_ && !exits_.screen_lost() && !out_.empty()) {
      if (exits_.in_critical_span() || exits_.terminating()) {
        WriteWithoutWaiting();
      } else {
        WriteAll(screen_fd_, out_);
      }
    }
    out_.clear();
  }
}

void TerminalConsole::Emit(std::string_view bytes) {
  started_output_ = true;
  drawn_stands_ = false;
  counts_only_ = false;
  out_ += bytes;
  if (out_.size() >= kLargestFrame) WriteOut();
}

void TerminalConsole::TakeLogOutput() {
  out_ += log_->TakeOutput();
  if (out_.size() >= kLargestFrame) WriteOut();
}

void TerminalConsole::Flush() { WriteOut(); }

void TerminalConsole::FlushIfDue() {
  if ((!out_.empty() || holding_) && clock_.NowNs() - written_ns_ >= kFrameIntervalNs) WriteOut();
}

// Called with the program's only thread about to sleep: the drawing is
// complete up to here (no console operation sleeps half-way), so what the
// buffer holds is a whole frame.
void TerminalConsole::BeforeSleep(int64_t deadline_ns) {
  if (out_.empty() && !holding_) return;
  const int64_t now_ns = clock_.NowNs();
  const bool long_sleep = deadline_ns - now_ns >= kFrameIntervalNs;
  // Counts alone wait longer for a frame of their own than other drawing.
  const int64_t interval = out_.empty() || counts_only_ ? kCountFrameIntervalNs : kFrameIntervalNs;
  if (long_sleep || now_ns - written_ns_ >= interval) WriteOut();
}

// While the modem is being programmed, and while the run ends, a screen that
// takes its output slowly or not at all (a connection that stalls, a pager
// that stopped reading) must not hold the program up: what it has no room for
// waits for the next write. A screen that takes nothing for kStalledScreenMs
// within a critical span is lost; at the end, the rest is given up after
// kLastOutputMs without progress.
std::string TerminalConsole::WriteWithoutWaiting() {
  if (twin_ == kTwinNotOpened) twin_ = OpenNonBlockingTwin(screen_fd_);
  const bool ending = exits_.terminating();
  int64_t progress_ms = MonotonicMs();
  while (!out_.empty()) {
    ssize_t written = write(twin_ >= 0 ? twin_ : screen_fd_, out_.data(), out_.size());
    if (written > 0) {
      out_.erase(0, static_cast<size_t>(written));
      progress_ms = MonotonicMs();
      held_since_ms_ = -1;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t now = MonotonicMs();
      if (ending) {
        if (now - progress_ms >= kLastOutputMs) break;
        pollfd out = {twin_ >= 0 ? twin_ : screen_fd_, POLLOUT, 0};
        poll(&out, 1, kKeyPollMs);
        continue;
      }
      if (held_since_ms_ < 0) held_since_ms_ = now;
      if (now - held_since_ms_ >= kStalledScreenMs) {
        return "the screen has taken no output for " + std::to_string(kStalledScreenMs / 1000) +
               " s";
      }
      return {};
    }
    return written < 0 ? std::strerror(errno) : "nothing written";
  }
  if (ending) out_.clear();
  return {};
}

void TerminalConsole::WriteOut() {
  DrawHeld();
  if (out_.empty()) return;
  written_ns_ = clock_.NowNs();
  if (output_failed_ || exits_.screen_lost()) {
    out_.clear();
    return;
  }
  std::string error;
  if (exits_.in_critical_span() || exits_.terminating()) {
    error = WriteWithoutWaiting();
  } else {
    error = WriteAll(screen_fd_, out_);
    out_.clear();
  }
  if (error.empty()) return;
  out_.clear();
  // Nothing more goes to the screen, so ending the run cannot come back here.
  output_failed_ = true;
  if (exits_.terminating()) return;
  if (exits_.in_critical_span()) {
    // The modem is half-way through its new firmware: it matters more than
    // the screen.
    exits_.ScreenLost("write(" + screen_name_ + "): " + error);
    return;
  }
  exits_.FailIo(kIoConsoleFailed, "write", screen_name_, error);
}

// --- A screen too small for the program's screens. ---

void TerminalConsole::FollowResize() {
  if (log_ == nullptr && TakeResize()) FitScreen();
}

void TerminalConsole::FitScreen() {
  if (log_ != nullptr || !output_is_terminal_) return;
  winsize size = {};
  // A terminal that does not know its size (a serial console) is taken to
  // be large enough.
  if (ioctl(screen_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return;
  }
  if (size.ws_col >= kScreenColumns && size.ws_row >= kScreenRows) return;
  DrawHeld();
  // Rows written at positions the terminal does not have would overwrite each
  // other, and a warning could scroll away unseen: the rest goes out as a log.
  if (started_output_) {
    // Below whatever the screen shows now, so nothing of it is overwritten.
    Emit("\x1b[" + std::to_string(size.ws_row) + ";1H\r\n");
    WriteOut();
  }
  log_ = std::make_unique<LogScreen>(MonotonicMs);
  if (!exits_.screen_lost()) {
    std::fprintf(stderr,
                 "kavro-upgrade: the terminal has %d columns and %d rows, fewer than the %d x %d "
                 "of the screens: they follow as plain lines\n",
                 size.ws_col, size.ws_row, kScreenColumns, kScreenRows);
    std::fflush(stderr);
  }
}

// --- The screen. ---

void TerminalConsole::Clear() {
  // The clear wipes whatever counts are held: they need not be drawn.
  holding_ = false;
  FollowResize();
  if (log_ != nullptr) {
    log_->Clear();
    TakeLogOutput();
  } else {
    Emit("\x1b[2J\x1b[H");
  }
}

void TerminalConsole::MoveTo(int column, int row) {
  DrawHeld();
  FollowResize();
  if (log_ != nullptr) {
    log_->MoveTo(column, row);
    TakeLogOutput();
  } else {
    Emit("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
  }
}

void TerminalConsole::Write(std::string_view text) {
  DrawHeld();
  FollowResize();
  if (log_ != nullptr) {
    log_->Write(text);
    TakeLogOutput();
  } else {
    Emit(text);
  }
}

void TerminalConsole::WriteOutside(std::string_view text) { Write(VisibleText(text)); }

void TerminalConsole::EndLine() {
  DrawHeld();
  FollowResize();
  if (log_ != nullptr) {
    log_->EndLine();
    TakeLogOutput();
  } else {
    Emit("\r\n");
  }
}

// --- Counts redrawn in place. ---

bool TerminalConsole::RedrawnRows::Same(const RedrawnRows& other) const {
  if (count != other.count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (row[i] != other.row[i] || text[i] != other.text[i]) return false;
  }
  return true;
}

bool TerminalConsole::RedrawnRows::Covers(const RedrawnRows& earlier) const {
  if (count != earlier.count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (row[i] != earlier.row[i] || text[i].size() < earlier.text[i].size()) return false;
  }
  return true;
}

void TerminalConsole::RedrawRows(std::initializer_list<RedrawnRow> rows) {
  FollowResize();
  // A log keeps its own pace (LogScreen), and a line end on the last row
  // scrolls the screen: those are drawn as they come.
  bool hold = log_ == nullptr && rows.size() <= kMostRedrawnRows;
  for (const RedrawnRow& r : rows) hold = hold && r.row >= 1 && r.row < kScreenRows;
  if (!hold) {
    DrawHeld();
    Console::RedrawRows(rows);
    return;
  }
  // A drawing that leaves cells of the held one standing cannot take its
  // place: the held one goes into the frame first.
  next_.count = 0;
  for (const RedrawnRow& r : rows) {
    next_.row[next_.count] = r.row;
    next_.text[next_.count].assign(r.text);
    ++next_.count;
  }
  if (holding_ && !next_.Covers(held_)) DrawHeld();
  std::swap(held_, next_);
  holding_ = true;
}

void TerminalConsole::DrawHeld() {
  if (!holding_) return;
  holding_ = false;
  if (drawn_stands_ && held_.Same(drawn_)) return;
  const bool counts_only = out_.empty() || counts_only_;
  for (size_t i = 0; i < held_.count; ++i) {
    Emit("\x1b[" + std::to_string(held_.row[i]) + ";1H");
    Emit(held_.text[i]);
    Emit("\r\n");
  }
  std::swap(drawn_, held_);
  drawn_stands_ = true;
  counts_only_ = counts_only;
}

// --- The keyboard. ---

// Waits up to |timeout_ms| for keyboard bytes and feeds what arrives to the
// decoder; gives a lone Esc its meaning once the escape delay has passed.
void TerminalConsole::ReadInput(int timeout_ms) {
  if (input_ended_) {
    // Nothing more can follow a last Esc.
    if (decoder_.pending()) decoder_.Expire();
    return;
  }
  pollfd in = {STDIN_FILENO, POLLIN, 0};
  int ready = poll(&in, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    LoseInput("poll", std::strerror(errno));
    return;
  }
  if (ready > 0) {
    if (in.revents & POLLNVAL) {
      input_ended_ = true;  // there is no standard input at all
      return;
    }
    char bytes[256];
    ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    if (count > 0) {
      for (ssize_t i = 0; i < count; ++i) decoder_.Feed(static_cast<unsigned char>(bytes[i]));
      last_input_ms_ = MonotonicMs();
    } else if (count == 0 || errno == EIO) {
      // The end of a file or pipe, or a terminal that has hung up.
      input_ended_ = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      LoseInput("read", std::strerror(errno));
    }
  }
  if (decoder_.pending() && (input_ended_ || MonotonicMs() - last_input_ms_ >= kEscapeDelayMs)) {
    decoder_.Expire();
  }
}

// A keyboard that fails within a critical span is as good as none: no key
// may break the span off anyway. Elsewhere the run ends.
void TerminalConsole::LoseInput(const char* call, const std::string& reason) {
  if (!exits_.in_critical_span()) exits_.FailIo(kIoConsoleFailed, call, "standard input", reason);
  input_ended_ = true;
}

void TerminalConsole::DiscardTypeAhead() {
  if (!input_is_terminal_ || input_ended_) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
  decoder_.Clear();
}

bool TerminalConsole::KeyWaiting() {
  exits_.CheckSignals();
  if (decoder_.HasKey()) return true;
  // Nothing new can have come for a program that has not slept since it
  // last looked, unless it has been busy for a while. The clock is asked
  // that only every few calls: a transfer makes a dozen a wake-up.
  const uint64_t wake = WakeCount();
  if (wake == looked_wake_ && !decoder_.pending()) {
    if (++calls_since_look_ < kKeyCallsPerBusyCheck) return false;
    calls_since_look_ = 0;
    if (clock_.NowNs() - looked_ns_ < kFrameIntervalNs) return false;
  }
  calls_since_look_ = 0;
  const int64_t now_ns = clock_.NowNs();
  // The sleep that ended this wake-up watched the keyboard and found nothing:
  // a key that came since wakes the next sleep, and is read then.
  int64_t quiet_ns = 0;
  if (!decoder_.pending() && QuietAtLastWake(STDIN_FILENO, quiet_ns) &&
      MonotonicNs() - quiet_ns < kFrameIntervalNs) {
    looked_wake_ = wake;
    looked_ns_ = now_ns;
    return false;
  }
  looked_wake_ = wake;
  looked_ns_ = now_ns;
  ReadInput(0);
  while (decoder_.pending()) {
    int64_t left = kEscapeDelayMs - (MonotonicMs() - last_input_ms_);
    ReadInput(left > 0 ? static_cast<int>(left) : 0);
    exits_.CheckSignals();
  }
  return decoder_.HasKey();
}

WakeSource TerminalConsole::KeyWake() {
  // At its end, standard input (a file, a closed pipe, /dev/null) always
  // reads as ready: watching it then would keep a wait from sleeping.
  if (input_ended_) return {-1, decoder_.HasKey()};
  return {STDIN_FILENO, decoder_.HasKey()};
}

int TerminalConsole::ReadKey() {
  if (log_ != nullptr) {
    log_->Flush();
    TakeLogOutput();
  }
  if (decoder_.HasKey()) return decoder_.TakeKey();
  WriteOut();
  for (;;) {
    if (decoder_.HasKey()) return decoder_.TakeKey();
    exits_.CheckSignals();
    if (input_ended_) {
      exits_.FailIo(kIoInputEnded, "", "",
                    "the keyboard input ended before the question was answered");
    }
    int timeout = kKeyPollMs;
    if (decoder_.pending()) {
      int64_t left = kEscapeDelayMs - (MonotonicMs() - last_input_ms_);
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    ReadInput(timeout);
  }
}

}  // namespace kavro
