// Helper programs of the system (systemd-inhibit, mmcli) run as children
// whose life is tied to this process.
#ifndef KAVRO_PLATFORM_SYSTEM_HELPER_PROCESS_H_
#define KAVRO_PLATFORM_SYSTEM_HELPER_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavro {

/// The folders a helper program may come from, in the order they are tried.
/// Never the caller's PATH: nothing from outside the program chooses what runs.
const std::vector<std::string>& SystemProgramFolders();

/// The full path of the executable |name| (a bare file name) in the first of
/// |folders| that has it; empty when none has it or |name| holds a '/'.
std::string FindSystemProgram(std::string_view name,
                              const std::vector<std::string>& folders = SystemProgramFolders());

/// One running helper program. It starts in a session of its own, with a
/// fixed environment (PATH of the system folders, LC_ALL=C), every signal at
/// its default, no descriptor of this process but its three pipes: standard
/// input from this process, standard output and standard error both back to
/// it, so nothing it says reaches the user's screen. It gets SIGTERM when this
/// process ends in any way, SIGKILL included, and its input sees the end then.
class HelperProcess {
 public:
  /// Starts |program| (a full path, as FindSystemProgram gives it) with the
  /// arguments |args|, each passed as it is. A failure names the call and
  /// the system's reason when it cannot be started; a program that cannot
  /// be executed shows as one that ends at once with status 127.
  static Result<std::unique_ptr<HelperProcess>> Start(const std::string& program,
                                                      const std::vector<std::string>& args);
  /// Stops it as Stop(SIGTERM, 2000) does, when it still runs.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  /// Writes |text| to its standard input; false when it takes no more.
  bool WriteInput(std::string_view text);
  /// Reads its output until the output holds |text|, the output ends, |limit_ms|
  /// has passed or a termination signal has arrived. True when |text| came.
  bool WaitForOutput(std::string_view text, int64_t limit_ms);
  /// Reads its output until it ends (the helper, and whatever it started,
  /// closed it), |limit_ms| has passed or a termination signal has arrived.
  /// True when it ended.
  bool WaitForEndOfOutput(int64_t limit_ms);
  /// Closes its standard input: it reads the end there.
  void CloseInput();
  /// Everything it has written so far (what WaitForOutput and Stop read).
  const std::string& output() const { return output_; }

  /// Ends it: closes its input, sends |signal| (0: none) and reads its output
  /// until it ends or |limit_ms| passes; then kills it outright. Gives its
  /// exit status, or 128 plus the signal that ended it. Later calls give the
  /// same status and do nothing.
  int Stop(int signal, int64_t limit_ms);
  /// True until Stop has seen it end.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  HelperProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_fd_(output) {}
  // Reads what is there, waiting at most |wait_ms|; false at the end of output.
  bool ReadSome(int64_t wait_ms);

  pid_t pid_;
  int input_;
  int output_fd_;
  int status_ = -1;
  std::string output_;
};

/// What a helper program run to its end said.
struct HelperResult {
  bool started = false;  // false: |output| says why it could not start
  int status = -1;       // as HelperProcess::Stop gives it
  std::string output;
};

/// Runs |program| with |args| and an empty input until it ends, at most
/// |limit_ms| (then it is stopped as HelperProcess::Stop does).
HelperResult RunHelper(const std::string& program, const std::vector<std::string>& args,
                       int64_t limit_ms);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SYSTEM_HELPER_PROCESS_H_
