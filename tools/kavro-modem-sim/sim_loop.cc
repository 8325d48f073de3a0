// Drives the simulated modem and its line from one clock.
#include "sim_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "note.h"
#include "platform/files/named_file.h"
#include "pty_line.h"

namespace modem_sim {
namespace {

// With pacing, the line is looked at this often, taking what it carried.
constexpr auto kSlice = std::chrono::milliseconds(4);
// After a stall of its own the modem catches up on at most this much line
// time at once, so it never takes a burst the line could not have carried.
constexpr auto kCatchUp = std::chrono::milliseconds(20);
// The longest sleep: the program may change the rate at any moment.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

volatile sig_atomic_t g_signal = 0;

void OnSignal(int signal_number) { g_signal = signal_number; }

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// How long the line takes to carry |bytes| at |line_rate| (8N1: 10 bits).
Clock::duration LineTime(size_t bytes, uint32_t line_rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) * 10.0 / static_cast<double>(line_rate)));
}

// Bytes the line carries in one slice, at least one.
size_t SliceBytes(uint32_t line_rate) {
  auto bytes = static_cast<size_t>(static_cast<double>(line_rate) / 10.0 *
                                   std::chrono::duration<double>(kSlice).count());
  return std::max<size_t>(bytes, 1);
}

bool WriteSummaryFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new" + std::to_string(::getpid());
  kavro::NamedFile file = kavro::OpenNamedFile(temporary, {kavro::NamedAccess::kWrite, 0644});
  const int fd = file.fd;
  if (fd < 0) {
    Note(file.reason);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Note("write(" + temporary + "): " + std::strerror(errno));
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) < 0 || ::rename(temporary.c_str(), path.c_str()) < 0) {
    Note("writing " + path + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool MakeSaveDir(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  struct stat info {};
  if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  error = "mkdir(" + dir + "): " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
  return false;
}

}  // namespace

std::string FormatSummary(const ModemStats& stats, Clock::duration idle) {
  std::string commands;
  for (const std::string& command : stats.commands) {
    if (!commands.empty()) commands += ',';
    for (char c : command) {
      bool plain = c > ' ' && c < 0x7f && c != ',';
      commands += plain ? c : '?';
    }
  }
  return "summary: commands=" + commands + " loader_bytes=" + std::to_string(stats.loader_bytes) +
         " flash_bytes=" + std::to_string(stats.flash_bytes) +
         " records=" + std::to_string(stats.records) +
         " bad_records=" + std::to_string(stats.bad_records) +
         " idle_ms=" + std::to_string(Ms(idle)) +
         " transfer_ms=" + std::to_string(Ms(stats.transfer_time)) +
         " ignored_bytes=" + std::to_string(stats.ignored_bytes);
}

int RunSim(const Options& options) {
  // The signals that end the modem only set a flag; the wait lets them in.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigset_t waiting_mask;
  sigprocmask(SIG_BLOCK, &ending, &waiting_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waiting_mask, s);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!options.save_dir.empty() && !MakeSaveDir(options.save_dir, error)) {
    Note(error);
    return 1;
  }
  PtyLine line;
  if (!line.Open(error)) {
    Note(error);
    return 1;
  }
  if (!line.WatchSessions(error)) {
    Note(error);
    if (options.exit_after_restart) return 1;
  }
  // The link appears only now, when the modem is ready to answer.
  if (!options.link.empty() && !line.MakeLink(options.link, error)) {
    Note(error);
    return 1;
  }
  std::printf("%s\n", line.slave_path().c_str());
  std::fflush(stdout);
  Note("line " + line.slave_path() + (options.link.empty() ? "" : " at " + options.link) +
       ", modem " + options.model + " V" + options.version);

  Modem modem(options);
  Clock::duration idle{};
  TimePoint line_free = Clock::now();  // when the line has carried what was taken
  TimePoint out_free = line_free;      // when it has carried what was sent
  bool waited = true;                  // the last read found nothing
  size_t front_sent = 0;               // of the oldest outgoing bytes
  uint32_t seen_rate = 0;
  bool cts_held = false;
  int exit_status = 0;
  uint8_t buffer[kMaxTake];

  while (g_signal == 0) {
    const TimePoint now = Clock::now();
    modem.Tick(now);
    if (modem.WantsHangup()) {
      line.Hangup();
      Note("line closed");
      break;
    }
    if (modem.StoppedReading() && !cts_held) {
      if (!line.HoldCts(error)) Note(error);
      cts_held = true;
      Note("CTS held low");
    }
    line.TakeSessionEvents();
    if (options.exit_after_restart && modem.Restarted() && line.others_open() == 0) {
      Note("the line was closed after the restart");
      break;
    }

    // What the program sent. The rate is read after the bytes: whatever
    // the program set before writing them is in force by then.
    const bool line_carrying = options.pace && SpokenLineRate(seen_rate) && now < line_free;
    const bool reading = !modem.StoppedReading() && !line_carrying;
    ssize_t got = 0;
    if (reading) {
      size_t most = options.take != 0                           ? options.take
                    : options.pace && SpokenLineRate(seen_rate) ? SliceBytes(seen_rate)
                                                                : sizeof buffer;
      got = line.Read(buffer, most);
      if (got < 0) {
        Note(std::string("read(") + line.slave_path() + "): " + std::strerror(errno));
        exit_status = 1;
        break;
      }
    }
    const uint32_t line_rate = line.Rate() * static_cast<uint32_t>(options.port_clock);
    const bool spoken = SpokenLineRate(line_rate);
    if (line_rate != seen_rate) {
      Note("line at " + std::to_string(line_rate) + " bit/s" +
           (spoken ? "" : ", a rate the modem does not speak"));
      seen_rate = line_rate;
    }
    const bool pace = options.pace && spoken;
    bool busy = false;  // something was done: look again at once

    if (reading) {
      if (got == 0) {
        waited = true;
      } else if (!spoken) {
        modem.Ignore(static_cast<size_t>(got), line_rate);
        busy = true;
      } else {
        auto size = static_cast<size_t>(got);
        TimePoint start;
        if (waited) {
          // The line stood idle from the moment it had carried everything
          // until these bytes came.
          if (modem.InTransfer() && now > line_free) idle += now - line_free;
          start = std::max(now, line_free);
        } else {
          // These bytes were already waiting: the line went straight on.
          start = std::max(line_free, pace ? now - kCatchUp : now);
        }
        line_free = start + LineTime(size, line_rate);
        modem.Receive(buffer, size, line_rate, start, line_free);
        waited = false;
        busy = true;
      }
    }

    // What the modem sends.
    bool output_blocked = false;
    auto& output = modem.output();
    while (!output.empty()) {
      Outgoing& front = output.front();
      if (front.not_before > now) break;
      if (front.line_rate != line_rate) {
        Note("dropped " + std::to_string(front.bytes.size() - front_sent) + " bytes meant for " +
             std::to_string(front.line_rate) + " bit/s");
        output.pop_front();
        front_sent = 0;
        continue;
      }
      if (pace && now < out_free) break;
      size_t size = front.bytes.size() - front_sent;
      if (pace) size = std::min(size, SliceBytes(line_rate));
      ssize_t n =
          line.Write(reinterpret_cast<const uint8_t*>(front.bytes.data()) + front_sent, size);
      if (n < 0) {
        Note(std::string("write(") + line.slave_path() + "): " + std::strerror(errno));
        output.clear();
        break;
      }
      if (n == 0) {
        output_blocked = true;
        break;
      }
      front_sent += static_cast<size_t>(n);
      if (pace) {
        out_free = std::max(out_free, now - kCatchUp) + LineTime(static_cast<size_t>(n), line_rate);
      }
      if (front_sent == front.bytes.size()) {
        output.pop_front();
        front_sent = 0;
      }
      busy = true;
      if (pace) break;
    }
    if (busy) continue;

    // Nothing to do now: sleep until the next thing that can happen.
    TimePoint wake = now + kLongestSleep;
    if (line_carrying) wake = std::min(wake, line_free);
    if (auto event = modem.NextEvent()) wake = std::min(wake, *event);
    if (!output.empty() && !output_blocked) {
      TimePoint ready = output.front().not_before;
      if (pace) ready = std::max(ready, out_free);
      wake = std::min(wake, ready);
    }
    pollfd fds[2];
    nfds_t count = 0;
    short master_events = 0;
    if (reading) master_events |= POLLIN;
    if (output_blocked) master_events |= POLLOUT;
    fds[count++] = {line.master(), master_events, 0};
    if (line.session_fd() >= 0) fds[count++] = {line.session_fd(), POLLIN, 0};
    auto sleep = std::max<Clock::duration>(wake - now, Clock::duration::zero());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(fds, count, &timeout, &waiting_mask) < 0 && errno != EINTR) {
      Note(std::string("ppoll: ") + std::strerror(errno));
      exit_status = 1;
      break;
    }
  }
  if (g_signal != 0) Note("ended by signal " + std::to_string(g_signal));

  modem.Finish();
  std::string summary = FormatSummary(modem.stats(), idle);
  std::printf("%s\n", summary.c_str());
  std::fflush(stdout);
  if (!options.summary_file.empty() && !WriteSummaryFile(options.summary_file, summary + "\n")) {
    exit_status = 1;
  }
  line.Hangup();
  return exit_status;
}

}  // namespace modem_sim
