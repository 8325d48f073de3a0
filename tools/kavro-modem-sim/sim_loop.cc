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

kavro::Result<void> MakeSaveDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  struct stat info {};
  if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return kavro::Failure::OfCall("mkdir", dir, errno == EEXIST ? ENOTDIR : errno);
}

// Blocks the signals that end the modem, which then only set a flag; gives
// the mask the waits use, which lets them in.
sigset_t CatchEndingSignals() {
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
  return waiting_mask;
}

// Makes the folder for the images, opens the line and makes its link, and
// tells the line's path; false, with a note saying why, when the modem
// cannot run.
bool SetUpLine(PtyLine& line, const Options& options) {
  if (!options.save_dir.empty()) {
    kavro::Result<void> made = MakeSaveDir(options.save_dir);
    if (!made) {
      Note(made.failure().What());
      return false;
    }
  }
  kavro::Result<void> opened = line.Open();
  if (!opened) {
    Note(opened.failure().What());
    return false;
  }
  kavro::Result<void> watching = line.WatchSessions();
  if (!watching) {
    Note(watching.failure().What());
    if (options.exit_after_restart) return false;
  }
  // The link appears only now, when the modem is ready to answer.
  if (!options.link.empty()) {
    kavro::Result<void> linked = line.MakeLink(options.link);
    if (!linked) {
      Note(linked.failure().What());
      return false;
    }
  }
  std::printf("%s\n", line.slave_path().c_str());
  std::fflush(stdout);
  Note("line " + line.slave_path() + (options.link.empty() ? "" : " at " + options.link) +
       ", modem " + options.model + " V" + options.version);
  return true;
}

// The modem on its line, paced by one clock: each Step reads what the
// program sent, lets the modem answer and sleeps until something can happen.
class SimLoop {
 public:
  SimLoop(const Options& options, PtyLine& line, const sigset_t& waiting_mask)
      : options_(options), line_(line), waiting_mask_(waiting_mask), modem_(options) {}

  Modem& modem() { return modem_; }
  Clock::duration idle() const { return idle_; }
  int exit_status() const { return exit_status_; }

  // One turn of the loop; false when the modem's run has ended.
  bool Step() {
    const TimePoint now = Clock::now();
    modem_.Tick(now);
    if (modem_.WantsHangup()) {
      line_.Hangup();
      Note("line closed");
      return false;
    }
    if (modem_.StoppedReading() && !cts_held_) {
      kavro::Result<void> held = line_.HoldCts();
      if (!held) Note(held.failure().What());
      cts_held_ = true;
      Note("CTS held low");
    }
    line_.TakeSessionEvents();
    if (options_.exit_after_restart && modem_.Restarted() && line_.others_open() == 0) {
      Note("the line was closed after the restart");
      return false;
    }

    // What the program sent. The rate is read after the bytes: whatever
    // the program set before writing them is in force by then.
    const bool line_carrying = options_.pace && SpokenLineRate(seen_rate_) && now < line_free_;
    const bool reading = !modem_.StoppedReading() && !line_carrying;
    ssize_t got = 0;
    if (reading) {
      size_t most = options_.take != 0                            ? options_.take
                    : options_.pace && SpokenLineRate(seen_rate_) ? SliceBytes(seen_rate_)
                                                                  : sizeof buffer_;
      got = line_.Read(buffer_, most);
      if (got < 0) {
        Note(std::string("read(") + line_.slave_path() + "): " + std::strerror(errno));
        exit_status_ = 1;
        return false;
      }
    }
    const uint32_t line_rate = LineRate();
    const bool spoken = SpokenLineRate(line_rate);
    const bool pace = options_.pace && spoken;
    bool busy = false;  // something was done: look again at once
    if (reading) busy = Take(static_cast<size_t>(got), now, line_rate, spoken, pace);

    // What the modem sends.
    const Sent sent = Send(now, line_rate, pace);
    if (busy || sent.busy) return true;
    return Sleep(now, line_carrying, reading, sent.blocked, pace);
  }

 private:
  // What Send did: bytes went out, or the line took none now.
  struct Sent {
    bool busy = false;
    bool blocked = false;
  };

  // The rate the program set, as the modem's UART runs it; a change is noted.
  uint32_t LineRate() {
    const uint32_t line_rate = line_.Rate() * static_cast<uint32_t>(options_.port_clock);
    if (line_rate != seen_rate_) {
      Note("line at " + std::to_string(line_rate) + " bit/s" +
           (SpokenLineRate(line_rate) ? "" : ", a rate the modem does not speak"));
      seen_rate_ = line_rate;
    }
    return line_rate;
  }

  // Gives the modem the |got| bytes just read at |now|; true when there were
  // any.
  bool Take(size_t got, TimePoint now, uint32_t line_rate, bool spoken, bool pace) {
    if (got == 0) {
      waited_ = true;
      return false;
    }
    if (!spoken) {
      modem_.Ignore(got, line_rate);
      return true;
    }
    TimePoint start;
    if (waited_) {
      // The line stood idle from the moment it had carried everything
      // until these bytes came.
      if (modem_.InTransfer() && now > line_free_) {
        idle_ += now - line_free_;
        // Where the line stood: a fault of the sender shows at the same
        // place in every run, a busy machine anywhere.
        if (now - line_free_ >= std::chrono::milliseconds(1)) {
          const ModemStats stats = modem_.stats();
          Note("line idle " + std::to_string(Ms(now - line_free_)) + " ms after " +
               std::to_string(stats.loader_bytes) + " + " + std::to_string(stats.flash_bytes) +
               " bytes");
        }
      }
      start = std::max(now, line_free_);
    } else {
      // These bytes were already waiting: the line went straight on.
      start = std::max(line_free_, pace ? now - kCatchUp : now);
    }
    line_free_ = start + LineTime(got, line_rate);
    modem_.Receive(buffer_, got, line_rate, start, line_free_);
    waited_ = false;
    return true;
  }

  // Writes what the modem has due at |now| on the line.
  Sent Send(TimePoint now, uint32_t line_rate, bool pace) {
    Sent sent;
    auto& output = modem_.output();
    while (!output.empty()) {
      Outgoing& front = output.front();
      if (front.not_before > now) break;
      if (front.line_rate != line_rate) {
        Note("dropped " + std::to_string(front.bytes.size() - front_sent_) + " bytes meant for " +
             std::to_string(front.line_rate) + " bit/s");
        output.pop_front();
        front_sent_ = 0;
        continue;
      }
      if (pace && now < out_free_) break;
      size_t size = front.bytes.size() - front_sent_;
      if (pace) size = std::min(size, SliceBytes(line_rate));
      ssize_t n =
          line_.Write(reinterpret_cast<const uint8_t*>(front.bytes.data()) + front_sent_, size);
      if (n < 0) {
        Note(std::string("write(") + line_.slave_path() + "): " + std::strerror(errno));
        output.clear();
        break;
      }
      if (n == 0) {
        sent.blocked = true;
        break;
      }
      front_sent_ += static_cast<size_t>(n);
      if (pace) {
        out_free_ =
            std::max(out_free_, now - kCatchUp) + LineTime(static_cast<size_t>(n), line_rate);
      }
      if (front_sent_ == front.bytes.size()) {
        output.pop_front();
        front_sent_ = 0;
      }
      sent.busy = true;
      if (pace) break;
    }
    return sent;
  }

  // Nothing to do now: sleeps until the next thing that can happen. False
  // when the wait fails.
  bool Sleep(TimePoint now, bool line_carrying, bool reading, bool output_blocked, bool pace) {
    auto& output = modem_.output();
    TimePoint wake = now + kLongestSleep;
    if (line_carrying) wake = std::min(wake, line_free_);
    if (auto event = modem_.NextEvent()) wake = std::min(wake, *event);
    if (!output.empty() && !output_blocked) {
      TimePoint ready = output.front().not_before;
      if (pace) ready = std::max(ready, out_free_);
      wake = std::min(wake, ready);
    }
    pollfd fds[2];
    nfds_t count = 0;
    short master_events = 0;
    if (reading) master_events |= POLLIN;
    if (output_blocked) master_events |= POLLOUT;
    fds[count++] = {line_.master(), master_events, 0};
    if (line_.session_fd() >= 0) fds[count++] = {line_.session_fd(), POLLIN, 0};
    auto sleep = std::max<Clock::duration>(wake - now, Clock::duration::zero());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(fds, count, &timeout, &waiting_mask_) < 0 && errno != EINTR) {
      Note(std::string("ppoll: ") + std::strerror(errno));
      exit_status_ = 1;
      return false;
    }
    return true;
  }

  const Options& options_;
  PtyLine& line_;
  const sigset_t waiting_mask_;
  Modem modem_;
  Clock::duration idle_{};
  TimePoint line_free_ = Clock::now();  // when the line has carried what was taken
  TimePoint out_free_ = line_free_;     // when it has carried what was sent
  bool waited_ = true;                  // the last read found nothing
  size_t front_sent_ = 0;               // of the oldest outgoing bytes
  uint32_t seen_rate_ = 0;
  bool cts_held_ = false;
  int exit_status_ = 0;
  uint8_t buffer_[kMaxTake];
};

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
  const sigset_t waiting_mask = CatchEndingSignals();
  PtyLine line;
  if (!SetUpLine(line, options)) return 1;

  SimLoop loop(options, line, waiting_mask);
  while (g_signal == 0 && loop.Step()) {
  }
  if (g_signal != 0) Note("ended by signal " + std::to_string(g_signal));

  Modem& modem = loop.modem();
  modem.Finish();
  std::string summary = FormatSummary(modem.stats(), loop.idle());
  std::printf("%s\n", summary.c_str());
  std::fflush(stdout);
  int exit_status = loop.exit_status();
  if (!options.summary_file.empty() && !WriteSummaryFile(options.summary_file, summary + "\n")) {
    exit_status = 1;
  }
  line.Hangup();
  return exit_status;
}

}  // namespace modem_sim
