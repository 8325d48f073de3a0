// When an upgrade goes wrong, the record of the serial dialogue tells why.
#include "platform/trace/trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/named_file.h"
#include "platform/process/retry.h"
#include "platform/time/clock.h"

namespace kavro {

namespace {

// A run of bytes starts a new line after this many.
constexpr size_t kBytesPerLine = 64;

// The trace a crash writes (ArmForCrash): set and cleared outside any
// handler, read by one.
Trace* volatile g_crash_trace = nullptr;

// A line made in a fixed buffer with no allocation, for a crash handler.
class CrashLine {
 public:
  void Add(const char* text) {
    while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
  }
  void AddNumber(uint64_t number, int width = 0) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    for (int pad = width - count; pad > 0; --pad) Add(" ");
    while (count > 0 && length_ < sizeof text_) text_[length_++] = digits[--count];
  }
  // The entry's time as Stamp writes it: seconds since |start_ns|.
  void AddStamp(int64_t start_ns) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - start_ns;
    AddNumber(static_cast<uint64_t>(ns / 1000000000), 6);
    Add(".");
    char micros[7];
    uint64_t us = static_cast<uint64_t>(ns % 1000000000 / 1000);
    for (int i = 5; i >= 0; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
    micros[6] = '\0';
    Add(micros);
    Add(" ");
  }
  const char* data() const { return text_; }
  size_t size() const { return length_; }

 private:
  char text_[160];
  size_t length_ = 0;
};

// Writes what it can of |size| bytes, without any allocation.
void WriteForCrash(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, text, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    size -= static_cast<size_t>(done);
  }
}

const char kHeader[] =
    "# kavro-upgrade serial trace: seconds since the start; > to the modem, < from the modem, "
    "! failure, - note\n";

// Writes all of |text|; false with errno set when the file refused it.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t done = RetryUnlessEnding([&] { return write(fd, text.data(), text.size()); });
    if (done < 0) return false;
    text.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

// Writes |byte| as the trace shows it at |to| (at most 4 characters) and
// gives how many it took.
size_t EscapeInto(char* to, uint8_t byte) {
  static const char kHex[] = "0123456789abcdef";
  char named = 0;
  switch (byte) {
    case '\\':
      named = '\\';
      break;
    case '\r':
      named = 'r';
      break;
    case '\n':
      named = 'n';
      break;
    case '\t':
      named = 't';
      break;
    default:
      break;
  }
  if (named != 0) {
    to[0] = '\\';
    to[1] = named;
    return 2;
  }
  if (byte >= 0x20 && byte < 0x7f) {
    to[0] = static_cast<char>(byte);
    return 1;
  }
  to[0] = '\\';
  to[1] = 'x';
  to[2] = kHex[byte >> 4];
  to[3] = kHex[byte & 15];
  return 4;
}

}  // namespace

std::string EscapeForTrace(std::string_view bytes) {
  std::string out;
  char escaped[4];
  for (char c : bytes) out.append(escaped, EscapeInto(escaped, static_cast<uint8_t>(c)));
  return out;
}

Trace::Trace(std::string file_path, std::string fallback_path, size_t kept_bytes,
             const RunFiles* own_files)
    : file_path_(std::move(file_path)),
      fallback_path_(std::move(fallback_path)),
      kept_bytes_(kept_bytes),
      start_ns_(MonotonicNs()),
      written_ns_(start_ns_) {
  if (!file_path_.empty()) {
    // The name comes from the environment, often a shared folder's: a link
    // another user planted there is not followed, a FIFO cannot hold the run
    // up, and /dev/stderr is the run's own standard error.
    // Nor is a file the run reads or reports into taken for the trace.
    NamedOpenOptions options{NamedAccess::kWrite, 0644, true};
    options.kept_apart = own_files;
    NamedFile file = OpenNamedFile(file_path_, options);
    fd_ = file.fd;
    if (fd_ < 0) {
      file_error_ = file.reason;
    } else {
      text_ = kHeader;
      WatchSleeps(this);
    }
  }
}

std::string Trace::PathFromEnvironment() {
  const char* path = std::getenv("KAVRO_TRACE");
  return path == nullptr ? std::string() : std::string(path);
}

Trace::~Trace() {
  if (g_crash_trace == this) g_crash_trace = nullptr;
  UnwatchSleeps(this);
  if (fd_ >= 0) {
    WriteOut();
    if (fd_ >= 0) close(fd_);
  }
}

void Trace::Stamp() {
  busy_ = 1;
  // "%6lld.%06lld " by hand: a transfer stamps every line of every block, and
  // the formatted print costs more than the rest of the entry.
  const int64_t ns = std::max<int64_t>(0, MonotonicNs() - start_ns_);
  char stamp[32];
  char* end = stamp + sizeof stamp;
  char* at = end;
  *--at = ' ';
  uint64_t micros = static_cast<uint64_t>(ns % 1000000000 / 1000);
  for (int i = 0; i < 6; ++i, micros /= 10) *--at = static_cast<char>('0' + micros % 10);
  *--at = '.';
  uint64_t seconds = static_cast<uint64_t>(ns / 1000000000);
  char* digits = at;
  do {
    *--at = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds != 0);
  while (digits - at < 6) *--at = ' ';
  text_.append(at, static_cast<size_t>(end - at));
}

void Trace::EndEntry() {
  // To a file in blocks: a transfer makes an entry for every block it hands
  // the device, and a write for each would double the run's write calls.
  if (fd_ >= 0) {
    if (text_.size() >= kBlockBytes || MonotonicNs() - written_ns_ >= kBlockMs * 1000000) {
      WriteOut();
    }
  } else if (text_.size() > 2 * kept_bytes_) {
    // Kept in memory: let the record grow to twice its size, then cut it
    // back to the newest whole lines, so that the cost per byte stays small.
    size_t cut = text_.find('\n', text_.size() - kept_bytes_);
    text_.erase(0, cut == std::string::npos ? text_.size() : cut + 1);
    dropped_ = true;
  }
  busy_ = 0;
}

void Trace::BeforeSleep(int64_t deadline_ns) {
  if (fd_ < 0 || text_.empty()) return;
  const int64_t now_ns = MonotonicNs();
  if (deadline_ns - now_ns >= kLongSleepMs * 1000000 ||
      now_ns - written_ns_ >= kBlockMs * 1000000) {
    busy_ = 1;
    WriteOut();
    busy_ = 0;
  }
}

void Trace::WriteOut() {
  written_ns_ = MonotonicNs();
  if (text_.empty()) return;
  if (WriteAll(fd_, text_)) {
    text_.clear();
    return;
  }
  // The file failed: keep the record in memory from here on, as without one.
  file_error_ = "write(" + file_path_ + "): " + std::strerror(errno);
  close(fd_);
  fd_ = -1;
}

void Trace::Bytes(char direction, const uint8_t* bytes, size_t count) {
  size_t at = 0;
  while (at < count) {
    Stamp();
    text_ += direction;
    text_ += ' ';
    size_t end = at + kBytesPerLine < count ? at + kBytesPerLine : count;
    // A line is escaped into a buffer of its own and appended once.
    char line[kBytesPerLine * 4 + 1];
    size_t length = 0;
    while (at < end) {
      uint8_t byte = bytes[at++];
      length += EscapeInto(line + length, byte);
      if (byte == '\n') break;  // the modem's lines stay lines
    }
    line[length++] = '\n';
    text_.append(line, length);
  }
  EndEntry();
}

void Trace::PortOpened(std::string_view port, uint32_t rate, bool reopen) {
  tried_port_ = true;
  Stamp();
  text_ += reopen ? "reopen " : "open ";
  text_ += port;
  text_ += " at " + std::to_string(rate) + " bit/s\n";
  EndEntry();
}

void Trace::OpenFailed(std::string_view port, uint32_t rate, std::string_view reason) {
  tried_port_ = true;
  Stamp();
  text_ += "! open ";
  text_ += port;
  text_ += " at " + std::to_string(rate) + " bit/s failed: ";
  text_ += reason;
  text_ += '\n';
  EndEntry();
}

void Trace::PortClosed(std::string_view port) {
  Stamp();
  text_ += "close ";
  text_ += port;
  text_ += '\n';
  EndEntry();
}

void Trace::Sent(const uint8_t* bytes, size_t count) { Bytes('>', bytes, count); }

void Trace::Received(const uint8_t* bytes, size_t count) { Bytes('<', bytes, count); }

void Trace::Error(std::string_view text) {
  Stamp();
  text_ += "! ";
  text_ += text;
  text_ += '\n';
  EndEntry();
}

void Trace::Note(std::string_view text) {
  Stamp();
  text_ += "- ";
  text_ += text;
  text_ += '\n';
  EndEntry();
}

void Trace::ArmForCrash() { g_crash_trace = this; }

Trace::CrashWrite Trace::WriteAfterCrash(int signal_number, const char* signal_name) {
  Trace* trace = g_crash_trace;
  if (trace == nullptr || trace->finished_) return CrashWrite::kNothing;
  CrashLine lines;
  lines.AddStamp(trace->start_ns_);
  lines.Add("- crashed: signal ");
  lines.AddNumber(static_cast<uint64_t>(signal_number));
  lines.Add(" (");
  lines.Add(signal_name);
  lines.Add(")\n");
  lines.AddStamp(trace->start_ns_);
  lines.Add("end status ");
  lines.AddNumber(static_cast<uint64_t>(128 + signal_number));
  lines.Add("\n");
  // The record stands whole between entries; in the middle of one, only the
  // crash's own lines are sure.
  const bool whole = trace->busy_ == 0;
  if (trace->fd_ >= 0) {
    if (whole) WriteForCrash(trace->fd_, trace->text_.data(), trace->text_.size());
    WriteForCrash(trace->fd_, lines.data(), lines.size());
    return CrashWrite::kFile;
  }
  if (!trace->tried_port_ || !whole || trace->fallback_path_.empty()) return CrashWrite::kNothing;
  // As Finish does: whatever has the name goes, and the file is made afresh,
  // never through a link.
  const char* path = trace->fallback_path_.c_str();
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return CrashWrite::kNothing;
  WriteForCrash(fd, kHeader, sizeof kHeader - 1);
  if (trace->dropped_) {
    static const char kDropped[] = "# earlier entries dropped\n";
    WriteForCrash(fd, kDropped, sizeof kDropped - 1);
  }
  WriteForCrash(fd, trace->text_.data(), trace->text_.size());
  WriteForCrash(fd, lines.data(), lines.size());
  close(fd);
  return CrashWrite::kFallback;
}

std::string Trace::Finish(int status) {
  if (finished_) return {};
  // A crash from here on writes nothing: the record is the run's end's.
  finished_ = true;
  Stamp();
  text_ += "end status " + std::to_string(status) + "\n";

  if (fd_ >= 0) {
    WriteOut();
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
      written_path_ = file_path_;
      return {};
    }
  }
  std::string problem;
  if (!file_error_.empty()) problem = "kavro-upgrade: could not write the trace: " + file_error_;
  // Success, the user's own no at a question or at the upload, and a modem
  // that already has the version are no failures: they leave no record.
  // A run that writes no file of its own (a check) keeps no record either.
  if (!tried_port_ || status == 0 || status == 2 || status == 5 || status == 6 ||
      fallback_path_.empty()) {
    return problem;
  }

  // Remove whatever has the name (a file of an earlier run, or a link planted
  // to redirect the write), then create the file exclusively.
  const char* path = fallback_path_.c_str();
  // A name that cannot be removed is left for the exclusive create to report.
  unlink(path);
  NamedFile file = OpenNamedFile(path, {NamedAccess::kCreateNew, 0644});
  const int fd = file.fd;
  errno = file.error;
  std::string record = kHeader;
  if (dropped_) record += "# earlier entries dropped\n";
  record += text_;
  bool written = fd >= 0 && WriteAll(fd, record);
  int error = errno;
  if (fd >= 0 && close(fd) < 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    std::string line = "kavro-upgrade: could not write the serial trace to " + fallback_path_ +
                       ": " + std::strerror(error);
    return problem.empty() ? line : problem + "; " + line.substr(std::strlen("kavro-upgrade: "));
  }
  written_path_ = fallback_path_;
  std::string line = "kavro-upgrade: the serial dialogue of this run is in " + fallback_path_;
  return problem.empty() ? line : problem + "; " + line.substr(std::strlen("kavro-upgrade: "));
}

}  // namespace kavro

namespace kavro {

std::string RunTraceFileName(pid_t pid, time_t now) {
  char stamp[32] = "";
  tm local{};
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("kavro-trace-") + stamp + "-" + std::to_string(pid) + ".log";
}

}  // namespace kavro
