// A helper program that a test runs beside the utility (the simulated modem,
// ser2net): in a temporary folder of its own, its standard input from
// /dev/null and its output in files of that folder; killed, and the folder
// removed, when it goes.
#ifndef KAVRO_TESTS_SUPPORT_SPAWNED_H_
#define KAVRO_TESTS_SUPPORT_SPAWNED_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kavro {

/// How long a child killed with SIGKILL is waited for. The kernel ends it
/// at once unless it sits in an uninterruptible wait: on a loaded machine the
/// close of an inotify descriptor (the simulated modem's, at its end) has
/// waited more than a minute for the kernel's own work, killed or not.
inline constexpr std::chrono::seconds kKillDeadline{10};

/// Waits up to |deadline| for the child |pid| to end and takes its end
/// (|status|, where given, gets waitpid's status); true once it has ended or
/// when it is no child of this process. False when it still runs.
bool ReapWithin(pid_t pid, std::chrono::milliseconds deadline, int* status = nullptr);

/// Ends the child |pid| with SIGKILL and takes its end within
/// kKillDeadline. A child killed runs none of its own code again, so one
/// still there by then is the kernel's wait, not the test's matter: a line
/// on standard error names it (|name|, WaitState), a thread of its own takes
/// its end whenever it comes, and the test goes on rather than hang. Gives
/// whether it ended in time; |status| as above.
bool KillAndReap(pid_t pid, const std::string& name, int* status = nullptr);

/// What process |pid| is doing as /proc tells it, for a message on a child
/// that does not end: "state D, waiting in __flush_work"; "gone" when
/// /proc no longer has it.
std::string WaitState(pid_t pid);

class Spawned {
 public:
  /// Makes the folder, /tmp/|prefix|-XXXXXX. Throws std::runtime_error.
  explicit Spawned(const std::string& prefix);
  /// Kills the program if it still runs and removes the folder.
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  const std::string& dir() const { return dir_; }
  /// Starts |argv| with its standard output to the file |out| of the folder
  /// and its standard error to |err| (the same name: the same file). Throws
  /// std::runtime_error, with |hint| behind the reason, when it cannot start.
  void Start(std::vector<std::string> argv, const std::string& out, const std::string& err,
             const std::string& hint = "");
  /// Waits up to |deadline| for |ready|, looking every few milliseconds;
  /// false when the program ended first or the deadline passed.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds deadline);
  /// Waits up to |deadline| for the program to end; true when it has.
  bool WaitForExit(std::chrono::milliseconds deadline);
  /// Takes the program's end if it came (|block|: waits for it); true once
  /// it has ended, or when it never started.
  bool Reap(bool block);
  /// The exit status once it has ended; -1 when a signal ended it.
  int status() const { return status_; }
  void Signal(int signal_number);
  /// The program's process id; -1 before it starts.
  pid_t pid() const { return pid_; }
  /// Ends it at once (SIGKILL) and takes its end within kKillDeadline
  /// (KillAndReap: a child still in the kernel by then is left to a thread).
  void Kill();
  /// The file |name| of the folder, whole; empty when there is none.
  std::string ReadFile(const std::string& name) const;

 private:
  std::string prefix_;
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_SPAWNED_H_
