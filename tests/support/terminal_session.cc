/*
 * Runs a program on a pseudo-terminal and reads its screen through libvterm. The constructor opens
 * the terminal, forks and execs the program; Pump then moves what comes, the terminal's bytes
 * through Feed into output_ and the emulator, the pipes' bytes into strings of their own. Nothing
 * is read in the background: the waits, Type and the readers of screen and output call Pump
 * themselves, and Reap takes the program's end into status_ once. A failed start leaves 127 in
 * status_, so that later waits end early instead of running into their timeouts.
 */
#include "support/terminal_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/spawned.h"

extern char** environ;

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

// The emulator keeps this size whatever the options or Resize tell the program, and ScreenRowText
// reads rows within it.
constexpr int kRows = 25;
constexpr int kColumns = 80;

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The first byte tells the length and each further one carries six bits: U+2500 becomes E2 94 80.
void AppendUtf8(std::string& text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code >> 18));
    text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Never below zero, as poll would take a negative timeout as no limit.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::string FormatTerminalSettings(const termios& settings) {
  char field[16];
  std::string text;
  for (tcflag_t flags : {settings.c_iflag, settings.c_oflag, settings.c_cflag, settings.c_lflag}) {
    std::snprintf(field, sizeof field, "%x:", static_cast<unsigned>(flags));
    text += field;
  }
  for (int i = 0; i < NCCS; ++i) {
    std::snprintf(field, sizeof field, i + 1 < NCCS ? "%x:" : "%x",
                  static_cast<unsigned>(settings.c_cc[i]));
    text += field;
  }
  return text;
}

// Rows count from 1 here and from 0 in libvterm; a row outside the screen gives an empty text.
std::string ScreenRowText(VTermScreen* screen, int row) {
  std::string text;
  if (row < 1 || row > kRows) return text;
  for (int column = 0; column < kColumns; ++column) {
    VTermScreenCell cell;
    VTermPos position = {row - 1, column};
    if (!vterm_screen_get_cell(screen, position, &cell)) break;
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide character
    if (cell.chars[0] == 0) {
      text += ' ';
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        AppendUtf8(text, cell.chars[i]);
      }
    }
    // A character two cells wide at column 10 moves on to 11, and the loop then to 12.
    if (cell.width > 1) column += cell.width - 1;
  }
  // In a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole text goes.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

namespace {

bool CarrierPass() {
  const char* carrier = std::getenv("KAVRO_TEST_CARRIER");
  return carrier != nullptr && std::string(carrier) == "1";
}

}  // namespace

std::string BuiltProgram(const std::string& name) {
  if (name == "kavro-upgrade" && CarrierPass()) {
    return std::string(KAVRO_BIN_DIR) + "/carrier/kavro-upgrade";
  }
  return std::string(KAVRO_BIN_DIR) + "/" + name;
}

std::string UpgradeProgram() {
  return std::string(KAVRO_BIN_DIR) +
         (CarrierPass() ? "/tests/carrier/kavro-upgrade-test" : "/tests/kavro-upgrade-test");
}

TerminalSession::TerminalSession(const SessionOptions& options) {
  vterm_ = vterm_new(kRows, kColumns);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &TerminalSession::OnTerminalOutput, this);
  screen_ = vterm_obtain_screen(vterm_);
  vterm_screen_reset(screen_, 1);

  if (options.argv.empty()) {
    ADD_FAILURE() << "TerminalSession: no program given";
    status_ = 127;
    return;
  }
  // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
  // keeps the descriptor out of the program.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave_name[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, slave_name, sizeof slave_name) != 0) {
    ADD_FAILURE() << "TerminalSession: " << Reason("posix_openpt");
    status_ = 127;
    return;
  }
  // Held open for the whole session: TerminalAttributes reads the settings here even after the
  // program has ended, and on Linux the master would report an error once no slave was open.
  slave_ = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize size = {};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  ioctl(master_, TIOCSWINSZ, &size);
  initial_settings_ = TerminalSettings();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};  // carries errno when the exec fails
  // A pipe not asked for is not made and stays at -1, which the child and Pump both test.
  bool pipes_ok = pipe2(exec_pipe, O_CLOEXEC) == 0 &&
                  (!options.capture_standard_output || pipe2(out_pipe, O_CLOEXEC) == 0) &&
                  (!options.separate_standard_error || pipe2(err_pipe, O_CLOEXEC) == 0) &&
                  (!options.standard_input || pipe2(in_pipe, O_CLOEXEC) == 0);
  if (!pipes_ok) {
    ADD_FAILURE() << "TerminalSession: " << Reason("pipe2");
    status_ = 127;
    return;
  }

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // No test writes the machine's or the user's history of runs (see
  // ProcessEnvironment).
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("KAVRO_HISTORY="); });
  environment.push_back("KAVRO_HISTORY=off");
  // These come after the entry above, so a test can set KAVRO_HISTORY itself. The name is compared
  // with its equals sign: "A=1" replaces "A=0" and leaves "AB=2".
  for (const std::string& added : options.environment) {
    std::string name = added.substr(0, added.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(added);
  }
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "TerminalSession: " << Reason("fork");
    status_ = 127;
    return;
  }
  if (pid_ == 0) {
    // Only a session leader without a terminal can take one with TIOCSCTTY.
    setsid();
    int terminal = open(slave_name, O_RDWR);
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, 0);
    dup2(terminal, 1);
    dup2(terminal, 2);
    // The pipes replace the terminal where asked for; dup2 leaves close-on-exec off on the copy,
    // so 0, 1 and 2 live through the exec while the pipes' own descriptors close.
    if (in_pipe[0] >= 0) dup2(in_pipe[0], 0);
    if (out_pipe[1] >= 0) dup2(out_pipe[1], 1);
    if (err_pipe[1] >= 0) dup2(err_pipe[1], 2);
    if (terminal > 2) close(terminal);
    // A blocked signal stays blocked and an ignored one ignored across an exec, so both are undone
    // here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(s, SIG_DFL);
    // The folder is entered first, so a relative argv[0] is looked up from there; execve does not
    // search PATH.
    if (directory == nullptr || chdir(directory) == 0) execve(argv[0], argv.data(), envp.data());
    int error = errno;
    ssize_t ignored = write(exec_pipe[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }

  // With its own write ends still open the test would never see the end of these pipes, and the
  // read below would hang after a good exec.
  CloseFd(exec_pipe[1]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  int error = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  CloseFd(exec_pipe[0]);
  // A successful exec closes the pipe and the read gives 0; an errno in it means the child is on
  // its way out with 127.
  if (got == static_cast<ssize_t>(sizeof error)) {
    ADD_FAILURE() << "TerminalSession: cannot run " << options.argv[0] << " in "
                  << (directory ? directory : ".") << ": " << std::strerror(error);
    Reap(true);
  }
  if (in_pipe[1] >= 0) {
    std::string_view input = *options.standard_input;
    while (!input.empty()) {
      ssize_t written = write(in_pipe[1], input.data(), input.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;  // the program left without reading it all
      input.remove_prefix(static_cast<size_t>(written));
    }
    CloseFd(in_pipe[1]);
  }
  stdout_pipe_ = out_pipe[0];
  stderr_pipe_ = err_pipe[0];
  // Pump reads each descriptor until nothing is left, which would block otherwise; Type relies on
  // EAGAIN from a full terminal.
  SetNonBlocking(master_);
  if (stdout_pipe_ >= 0) SetNonBlocking(stdout_pipe_);
  if (stderr_pipe_ >= 0) SetNonBlocking(stderr_pipe_);
  // The pidfd turns readable when the program ends and so wakes the poll in Pump; where the call
  // fails it is -1 and WaitExit polls in shorter steps.
  if (running()) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && running()) KillAndReap(pid_, "the program in the terminal");
  CloseFd(pidfd_);
  CloseFd(master_);
  CloseFd(slave_);
  CloseFd(stdout_pipe_);
  CloseFd(stderr_pipe_);
  if (vterm_ != nullptr) vterm_free(vterm_);
}

void TerminalSession::OnTerminalOutput(const char* bytes, size_t count, void* self) {
  static_cast<TerminalSession*>(self)->answers_.append(bytes, count);
}

// The emulator's replies to the program's queries collect in answers_ during vterm_input_write;
// written to the master, they reach the program as if typed.
void TerminalSession::Feed(const char* bytes, size_t count) {
  output_.append(bytes, count);
  vterm_input_write(vterm_, bytes, count);
  while (!answers_.empty()) {
    ssize_t written = write(master_, answers_.data(), answers_.size());
    if (written <= 0) break;  // the rest goes with the next piece of output
    answers_.erase(0, static_cast<size_t>(written));
  }
}

bool TerminalSession::Reap(bool block) {
  if (status_.has_value()) return true;
  if (pid_ <= 0) return false;
  int raw;
  pid_t done;
  do {
    done = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  // As a shell tells it: SIGKILL, signal 9, gives 137, an exit its own code.
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  return true;
}

// Waits up to |timeout_ms| for output (or the program's end) and reads all
// that has come. Gives whether anything was read.
bool TerminalSession::Pump(int timeout_ms) {
  pollfd fds[4];
  int* owners[4];
  nfds_t count = 0;
  // Pointers to the members, so that a pipe closed at its end is -1 in the session as well.
  for (int* fd : {&master_, &stdout_pipe_, &stderr_pipe_}) {
    if (*fd < 0 || (fd == &master_ && !reading_terminal_)) continue;
    fds[count] = {*fd, POLLIN, 0};
    owners[count++] = fd;
  }
  if (pidfd_ >= 0 && running()) {
    fds[count] = {pidfd_, POLLIN, 0};
    owners[count++] = &pidfd_;
  }
  if (count == 0) return false;
  if (poll(fds, count, timeout_ms) <= 0) return false;
  bool any = false;
  char buffer[4096];
  for (nfds_t i = 0; i < count; ++i) {
    int* fd = owners[i];
    if (fd == &pidfd_ || fds[i].revents == 0) continue;
    for (;;) {
      ssize_t got = read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        any = true;
        if (fd == &master_) {
          Feed(buffer, static_cast<size_t>(got));
        } else {
          (fd == &stdout_pipe_ ? standard_output_ : standard_error_)
              .append(buffer, static_cast<size_t>(got));
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // The end of a pipe: every writer has gone.
      if (got == 0 && fd != &master_) CloseFd(*fd);
      break;
    }
  }
  return any;
}

// Reads all that has come before it asks |done|, and asks once more after the program's end, since
// the last output may be what it waits for.
bool TerminalSession::WaitFor(const std::function<bool()>& done, Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    while (Pump(0)) {
    }
    if (done()) return true;
    if (Reap(false)) {
      // The program has ended: what it wrote is all in, except what a pipe
      // still holds.
      while (Pump(std::min(MillisecondsLeft(deadline), 20))) {
      }
      return done();
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
    // At most 100 ms at a time, as |done| may depend on something that no descriptor here
    // announces.
    Pump(std::min(left, 100));
  }
}

bool TerminalSession::WaitForText(std::string_view text, Duration timeout) {
  return WaitFor([&] { return Screen().find(text) != std::string::npos; }, timeout);
}

bool TerminalSession::WaitForRow(int row, std::string_view text, Duration timeout) {
  return WaitFor([&] { return Row(row) == text; }, timeout);
}

// Keeps reading while it waits: a program whose output fills the terminal or a pipe would block
// and never end.
std::optional<int> TerminalSession::WaitExit(Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!Reap(false)) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) return std::nullopt;
    Pump(std::min(left, pidfd_ >= 0 ? 1000 : 10));
  }
  // Drain the terminal, and the pipes up to their end (or the deadline, when
  // something the program started still holds them).
  while (Pump(0)) {
  }
  while ((stdout_pipe_ >= 0 || stderr_pipe_ >= 0) && MillisecondsLeft(deadline) > 0) {
    Pump(std::min(MillisecondsLeft(deadline), 100));
  }
  return status_;
}

void TerminalSession::Kill(int signal_number) {
  if (pid_ > 0 && running()) kill(pid_, signal_number);
}

void TerminalSession::Type(std::string_view keys) {
  Clock::time_point deadline = Clock::now() + kDefaultTimeout;
  while (!keys.empty()) {
    ssize_t written = write(master_, keys.data(), keys.size());
    if (written > 0) {
      keys.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN && MillisecondsLeft(deadline) > 0) {
      if (Reap(false)) return;  // nobody left to read the keys
      // The program is not reading: keep taking its output meanwhile.
      Pump(10);
      continue;
    }
    ADD_FAILURE() << "TerminalSession::Type: " << Reason("write");
    return;
  }
}

std::string TerminalSession::Row(int row) {
  while (Pump(0)) {
  }
  return ScreenRowText(screen_, row);
}

std::string TerminalSession::Screen() {
  std::string all;
  for (int row = 1; row <= kRows; ++row) all += Row(row) + "\n";
  // Empty rows at the foot go; those above stay, so line n of the result is row n.
  all.erase(all.find_last_not_of('\n') + 1);
  return all;
}

std::pair<int, int> TerminalSession::Cursor() {
  while (Pump(0)) {
  }
  VTermPos position;
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
  // Column first, both counted from 1: the top left corner is (1, 1).
  return {position.col + 1, position.row + 1};
}

const std::string& TerminalSession::Output() {
  while (Pump(0)) {
  }
  return output_;
}

const std::string& TerminalSession::StandardError() {
  while (Pump(0)) {
  }
  return standard_error_;
}

const std::string& TerminalSession::StandardOutput() {
  while (Pump(0)) {
  }
  return standard_output_;
}

// With no reader left, the program's next write to the pipe fails with EPIPE or ends it by
// SIGPIPE.
void TerminalSession::CloseStandardOutput() { CloseFd(stdout_pipe_); }

// Reads what is there first, as nothing can be read once the master is closed; the close hangs the
// terminal up.
void TerminalSession::CloseTerminal() {
  while (Pump(0)) {
  }
  CloseFd(master_);
}

void TerminalSession::Resize(int columns, int rows) {
  winsize size = {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << Reason("TIOCSWINSZ");
}

termios TerminalSession::TerminalAttributes() {
  termios settings = {};
  if (slave_ >= 0 && tcgetattr(slave_, &settings) != 0) {
    ADD_FAILURE() << "TerminalSession: " << Reason("tcgetattr");
  }
  return settings;
}

std::string TerminalSession::TerminalSettings() {
  return FormatTerminalSettings(TerminalAttributes());
}

}  // namespace kavro
