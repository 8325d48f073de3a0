// The record of the serial dialogue: what went to the modem and what came
// back, with the opens, closes and failures of the ports, for finding out
// afterwards why an upgrade went wrong.
#ifndef KAVRO_PLATFORM_TRACE_TRACE_H_
#define KAVRO_PLATFORM_TRACE_TRACE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/files/run_files.h"
#include "platform/time/ready_wait.h"

namespace kavro {

/// The program's main makes one Trace before the serial layer and installs,
/// before every other exit routine (so that it runs last, after the ports are
/// closed), a routine that passes Finish's line to ExitChain::AddReport.
///
/// Each entry is one line: the seconds since the trace began, then
///   "open PORT at RATE bit/s" / "reopen PORT at RATE bit/s" / "close PORT"
///   "> TEXT"  bytes handed to the device, "< TEXT"  bytes received,
///   "! TEXT"  a failure with the system's reason, "- TEXT" a note,
///   "end status N".
/// In TEXT, printable ASCII stands as it is; backslash, CR, LF, tab and every
/// other byte are escaped (\\ \r \n \t \xHH). Long runs of bytes continue on
/// further lines with the same time.
///
/// A trace to a file writes whole lines in blocks, one call each: when
/// kBlockBytes have gathered, when kBlockMs have passed since the last write,
/// before the program sleeps for kLongSleepMs or more (a wait for the modem, a
/// pause: what led up to it is in the file while it lasts), and at Finish. A
/// run killed outright loses at most the last block.
class Trace : private SleepObserver {
 public:
  static constexpr size_t kDefaultKeptBytes = 64 * 1024;
  static constexpr size_t kBlockBytes = 16 * 1024;
  static constexpr int64_t kBlockMs = 1000;
  static constexpr int64_t kLongSleepMs = 100;

  /// With |file_path| set, every entry goes to that file (created or
  /// truncated). Otherwise the most recent |kept_bytes| of the record stay in
  /// memory, and Finish writes them to |fallback_path| after a failed run
  /// (never, when it is empty).
  /// A file that is one of |own_files| (the package, its signature, the
  /// report's standard output, ...) is not written, nor emptied: the record
  /// stays in memory as without a file, and Finish's line says why.
  explicit Trace(std::string file_path = {}, std::string fallback_path = "kavro-trace.log",
                 size_t kept_bytes = kDefaultKeptBytes, const RunFiles* own_files = nullptr);
  /// The file named by KAVRO_TRACE, empty when it is not set.
  static std::string PathFromEnvironment();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void PortOpened(std::string_view port, uint32_t rate, bool reopen);
  void OpenFailed(std::string_view port, uint32_t rate, std::string_view reason);
  void PortClosed(std::string_view port);
  void Sent(const uint8_t* bytes, size_t count);
  void Received(const uint8_t* bytes, size_t count);
  void Error(std::string_view text);
  void Note(std::string_view text);

  /// Ends the record with the run's exit |status|. When the record is kept in
  /// memory, the run tried to open a port and |status| is a failure (not 0,
  /// nor 2 or 5, the user's own no, nor 6, a modem already upgraded), writes it to the fallback
  /// file: an old file or link of that name is removed first and the file is created afresh, never
  /// through a link. Gives one line for standard error naming the file (or saying why the trace
  /// could not be written), or an empty text. Later calls give an empty text.
  std::string Finish(int status);

  /// The file the record went to once Finish wrote it; empty otherwise.
  const std::string& written_path() const { return written_path_; }

  /// Makes this trace the one a crash writes (WriteAfterCrash), until it is
  /// destroyed or another is armed.
  void ArmForCrash();

  /// Where WriteAfterCrash put the record.
  enum class CrashWrite { kNothing, kFile, kFallback };
  /// For a crash handler: only async-signal-safe calls. Ends the armed trace
  /// with "- crashed: signal N (NAME)" and "end status 128+N": with a file,
  /// what the file has not had yet of the record and those lines go to it
  /// (kFile); a record kept in memory, of a run that tried to open a port,
  /// goes whole to the fallback file, created afresh as Finish does
  /// (kFallback). Nothing for a trace that has finished, and nothing of the
  /// record that an entry was being made of when the crash came.
  static CrashWrite WriteAfterCrash(int signal_number, const char* signal_name);

  const std::string& file_path() const { return file_path_; }
  const std::string& fallback_path() const { return fallback_path_; }

  /// The part of the record kept in memory (nothing once it goes to a file).
  const std::string& pending() const { return text_; }

 private:
  void Stamp();
  void Bytes(char direction, const uint8_t* bytes, size_t count);
  void EndEntry();
  void WriteOut();
  void BeforeSleep(int64_t deadline_ns) override;

  std::string file_path_;
  std::string fallback_path_;
  size_t kept_bytes_;
  int fd_ = -1;
  std::string file_error_;
  std::string written_path_;
  std::string text_;
  bool dropped_ = false;
  bool tried_port_ = false;
  bool finished_ = false;
  // Set while an entry is made or the record goes out, so that a crash never
  // reads a record half changed.
  volatile sig_atomic_t busy_ = 0;
  int64_t start_ns_;
  int64_t written_ns_;  // when the file last took a block
};

/// The name of the record a failed run leaves in the current folder, its own
/// for every run, so that runs side by side in one folder never write one
/// file: "kavro-trace-20261220-191500-4711.log" (local time, process |pid|).
std::string RunTraceFileName(pid_t pid, time_t now);

/// |bytes| as a trace writes them.
std::string EscapeForTrace(std::string_view bytes);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TRACE_TRACE_H_
