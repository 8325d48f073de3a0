// Starts the system's helper programs safely: a fixed argv, a program from the
// system's own folders, no shell, and a child that cannot outlive this process.
#include "platform/system/helper_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/process/process.h"

namespace kavro {

namespace {

// What every helper sees of the environment: the user's own variables
// (LD_PRELOAD, a PATH of theirs) must not change what runs, and the C locale
// keeps the helpers' words the ones this program reads.
const char* const kHelperEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                          nullptr};

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A descriptor of 3 or above: the child moves its pipes onto 0, 1 and 2, and
// none of them may stand there already.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

int DecodeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return kSignalStatusBase + WTERMSIG(wait_status);
  return -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, int input, int output, const char* program,
                            char* const* argv) {
  setsid();
  // SIGTERM lets a helper undo what it asked for (mmcli hands the device
  // back); a helper that dies of it outright drops its hold all the same.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the parent is gone already
  if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  // Nothing else of this process, above all not a serial port or its lock.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, const_cast<char* const*>(kHelperEnvironment));
  _exit(127);
}

}  // namespace

const std::vector<std::string>& SystemProgramFolders() {
  static const std::vector<std::string> folders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return folders;
}

std::string FindSystemProgram(std::string_view name, const std::vector<std::string>& folders) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  for (const std::string& folder : folders) {
    std::string path = folder + "/" + std::string(name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

Result<std::unique_ptr<HelperProcess>> HelperProcess::Start(const std::string& program,
                                                            const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return Failure::OfCall("pipe2", {}, errno);
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    Failure failed = Failure::OfCall("pipe2", {}, errno);
    close(to_child[0]);
    close(to_child[1]);
    return failed;
  }
  int child_input = AboveStandard(to_child[0]);
  int child_output = AboveStandard(from_child[1]);
  int input = to_child[1];
  int output = from_child[0];
  if (child_input < 0 || child_output < 0) {
    Failure failed = Failure::OfCall("fcntl(F_DUPFD_CLOEXEC)", {}, errno);
    for (int fd : {child_input, child_output, input, output}) {
      if (fd >= 0) close(fd);
    }
    return failed;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(parent, child_input, child_output, program.c_str(), argv.data());
  int fork_errno = errno;
  close(child_input);
  close(child_output);
  if (pid < 0) {
    close(input);
    close(output);
    return Failure::OfCall("fork", {}, fork_errno);
  }
  fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
  fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, input, output));
}

HelperProcess::~HelperProcess() {
  Stop(SIGTERM, 2000);
  if (output_fd_ >= 0) close(output_fd_);
}

bool HelperProcess::WriteInput(std::string_view text) {
  while (input_ >= 0 && !text.empty()) {
    ssize_t n = write(input_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // a helper that does not read is not waited for
    }
  }
  return input_ >= 0;
}

bool HelperProcess::ReadSome(int64_t wait_ms) {
  if (output_fd_ < 0) return false;
  pollfd fd{output_fd_, POLLIN, 0};
  int ready = poll(&fd, 1, static_cast<int>(wait_ms < 0 ? 0 : wait_ms));
  if (ready <= 0) return true;  // nothing yet, or a signal: the caller decides
  char buffer[4096];
  for (;;) {
    ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n > 0) {
      // A helper that talks without end must not fill the memory.
      if (output_.size() < size_t{64} * 1024) output_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    close(output_fd_);
    output_fd_ = -1;
    return false;
  }
}

bool HelperProcess::WaitForOutput(std::string_view text, int64_t limit_ms) {
  const int64_t deadline = NowMs() + limit_ms;
  for (;;) {
    if (output_.find(text) != std::string::npos) return true;
    int64_t left = deadline - NowMs();
    if (left <= 0 || PendingSignal() != 0) return false;
    if (!ReadSome(left)) return output_.find(text) != std::string::npos;
  }
}

void HelperProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool HelperProcess::WaitForEndOfOutput(int64_t limit_ms) {
  const int64_t deadline = NowMs() + limit_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || PendingSignal() != 0) return false;
    if (!ReadSome(left)) return true;
  }
}

int HelperProcess::Stop(int signal, int64_t limit_ms) {
  CloseInput();
  if (pid_ <= 0) return status_;
  if (signal != 0) kill(pid_, signal);
  const int64_t deadline = NowMs() + limit_ms;
  for (;;) {
    int wait_status = 0;
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      status_ = done == pid_ ? DecodeStatus(wait_status) : -1;
      break;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
      }
      status_ = DecodeStatus(wait_status);
      break;
    }
    // Its last words come before its end; once the output is closed, poll
    // the exit in short steps.
    if (!ReadSome(left < 20 ? left : 20)) {
      timespec step{0, 5000000};  // 5 ms
      nanosleep(&step, nullptr);
    }
  }
  pid_ = 0;
  ReadSome(0);
  return status_;
}

HelperResult RunHelper(const std::string& program, const std::vector<std::string>& args,
                       int64_t limit_ms) {
  HelperResult result;
  Result<std::unique_ptr<HelperProcess>> started = HelperProcess::Start(program, args);
  if (!started) {
    result.output = started.failure().What();
    return result;
  }
  std::unique_ptr<HelperProcess> helper = std::move(*started);
  result.started = true;
  helper->CloseInput();
  const int64_t deadline = NowMs() + limit_ms;
  // A helper that has closed its output is about to end: it is waited for,
  // not stopped; one that is still talking when the time is up is stopped.
  const bool ended = helper->WaitForEndOfOutput(limit_ms);
  int64_t left = deadline - NowMs();
  result.status = helper->Stop(ended ? 0 : SIGTERM, left > 1000 ? left : 1000);
  result.output = helper->output();
  return result;
}

}  // namespace kavro
