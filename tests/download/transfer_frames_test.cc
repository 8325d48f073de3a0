// The transfer's progress on the real console, read back through a terminal
// emulator after every write the console makes: each frame a person sees is
// a whole one, and the last is the screen the transfer has always left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "download/transfer_screen.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_console.h"
#include "fakes/fake_files.h"
#include "fakes/fake_serial.h"
#include "platform/console/terminal_console.h"
#include "platform/time/ready_wait.h"
#include "support/terminal_session.h"
#include "transfer/ascii_transfer.h"

namespace kavro {
namespace {

constexpr int64_t kFlashSize = 390870;

// The frames are told apart by the write calls the process makes
// (/proc/self/io). The address sanitizer's runtime makes write calls of its
// own (it probes memory through a pipe), so a sanitized build cannot count
// them; the plain build runs these tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnWritesOnly = false;
#else
constexpr bool kOwnWritesOnly = true;
#endif

// The write calls and bytes this process has made so far.
struct Written {
  long calls = 0;
  long bytes = 0;
};

Written WrittenSoFar() {
  Written written;
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscw:", 0) == 0) written.calls = std::stol(line.substr(6));
    if (line.rfind("wchar:", 0) == 0) written.bytes = std::stol(line.substr(6));
  }
  return written;
}

// What the screen shows after one write of the console.
struct Frame {
  uint64_t at_us;                   // on the fake clock
  bool before_pause;                // written as the 1000 ms pause began
  std::vector<std::string> rows;    // rows 20 to 23 at a terminal
  std::vector<std::string> screen;  // every row, from row 1
  std::pair<int, int> cursor;       // column, row
  std::string bytes;                // what the write carried
};

// Standard output on a raw pseudo-terminal of 80 x 25, or (as a log) on a
// socket that keeps each write apart, and standard input on /dev/null, while
// it lives. At every sleep of the program, after the console's own look (it
// watches first), what the console wrote goes into an emulator. Nothing may
// be asserted meanwhile: the report would go to the screen.
class ScreenAfterEachWrite : private SleepObserver {
 public:
  ScreenAfterEachWrite(FakeClock& clock, bool terminal) : clock_(clock) {
    if (terminal) {
      winsize size = {kScreenRows, kScreenColumns, 0, 0};
      if (openpty(&reader_, &writer_, nullptr, nullptr, &size) != 0) problem = "openpty failed";
      termios raw{};
      tcgetattr(writer_, &raw);
      cfmakeraw(&raw);
      tcsetattr(writer_, TCSANOW, &raw);
    } else {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) problem = "socketpair failed";
      reader_ = ends[0];
      writer_ = ends[1];
    }
    saved_out_ = dup(STDOUT_FILENO);
    saved_in_ = dup(STDIN_FILENO);
    dup2(writer_, STDOUT_FILENO);
    int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    close(none);
    vterm_ = vterm_new(kScreenRows, kScreenColumns);
    vterm_set_utf8(vterm_, 1);
    screen_ = vterm_obtain_screen(vterm_);
    vterm_screen_reset(screen_, 1);
  }
  ~ScreenAfterEachWrite() {
    UnwatchSleeps(this);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_in_, STDIN_FILENO);
    close(saved_out_);
    close(saved_in_);
    close(writer_);
    close(reader_);
    vterm_free(vterm_);
  }

  // From now on (after the console's Start).
  void Watch() {
    last_ = WrittenSoFar();
    WatchSleeps(this);
  }
  // What the console wrote since the last look: one frame a write.
  void Take(bool before_pause = false) {
    Written now = WrittenSoFar();
    long writes = now.calls - last_.calls;
    long expected = now.bytes - last_.bytes;
    last_ = now;
    for (; writes > 0; --writes) {
      Frame frame{clock_.now_us(), before_pause, {}, {}, {}, {}};
      // A write a frame: at a terminal every byte of the writes since the
      // last look (one, unless the test below fails), on the socket one
      // packet.
      while (expected > 0) {
        pollfd in = {reader_, POLLIN, 0};
        char bytes[65536];
        ssize_t got = poll(&in, 1, 5000) == 1 ? read(reader_, bytes, sizeof bytes) : -1;
        if (got <= 0) {
          problem = std::to_string(expected) + " bytes written never came through";
          return;
        }
        vterm_input_write(vterm_, bytes, static_cast<size_t>(got));
        frame.bytes.append(bytes, static_cast<size_t>(got));
        expected -= got;
        if (writes > 1) break;
      }
      for (int row = 1; row <= kScreenRows; ++row) {
        frame.screen.push_back(ScreenRowText(screen_, row));
        if (row >= 20 && row <= 23) frame.rows.push_back(frame.screen.back());
      }
      VTermPos at;
      vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &at);
      frame.cursor = {at.col + 1, at.row + 1};
      frames.push_back(frame);
    }
  }

  std::vector<Frame> frames;
  std::string problem;

 private:
  void BeforeSleep(int64_t deadline_ns) override {
    Take(deadline_ns - clock_.NowNs() >= 1000LL * 1000000);
  }

  FakeClock& clock_;
  int reader_ = -1;
  int writer_ = -1;
  int saved_out_ = -1;
  int saved_in_ = -1;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  Written last_;
};

// The delivered flash code's transfer, paced by a fake line at 38400 bit/s,
// its progress drawn by the real console.
struct Recorded {
  std::vector<Frame> frames;
  std::string problem;
  uint16_t status = 0;
  double seconds = 0;  // of the transfer, on the fake clock
};

Recorded RecordTransfer(bool terminal) {
  Recorded recorded;
  FakeClock clock;
  ScreenAfterEachWrite screen(clock, terminal);
  {
    ExitChain exits;
    FakeFileSystem files;
    FakeSerialLayer serial(clock);
    TransferLayer transfers(serial, clock, files, &exits);
    TerminalConsole console(exits, TerminalConsole::ScreenOn::kStandardOutput, clock);
    console.Start();
    files.files["./tmp.002"] = std::string(kFlashSize, 'S');
    SerialPort* port = serial.OpenPort(0, 38400);
    AsciiTransfer* handle = nullptr;
    transfers.CreateAsciiTransfer(handle, port);
    transfers.AttachAbortRoutine(port, [&console] { return AbortKeyCheck(console); });
    transfers.AttachStatusRoutine(handle, [&](AsciiTransfer* h, bool s, bool e) {
      TransferStatus(console, clock, transfers, h, s, e);
    });
    transfers.SetSendFileName(handle, "TMP.002");
    screen.Watch();
    const uint64_t start_us = clock.now_us();
    transfers.RunTransmit(handle);
    recorded.status = serial.SerialStatus();
    recorded.seconds = static_cast<double>(clock.now_us() - start_us) / 1e6;
    console.Restore();
    screen.Take();
    transfers.ReleaseAsciiTransfer(handle);
  }
  recorded.frames = screen.frames;
  recorded.problem = screen.problem;
  return recorded;
}

TEST(TransferFrames, EveryWriteShowsAWholeFrameAndTheLastIsTheTransfersEnd) {
  if (!kOwnWritesOnly) GTEST_SKIP() << "the sanitizer runtime writes too";
  Recorded run = RecordTransfer(true);
  ASSERT_EQ(run.problem, "");
  ASSERT_EQ(run.status, kSerialOk);
  const std::vector<Frame>& frames = run.frames;
  // About four frames a second of the transfer, each one write.
  ASSERT_GT(frames.size(), 10u);
  EXPECT_LE(static_cast<double>(frames.size()), run.seconds * 1000 / kCountFrameIntervalMs + 3)
      << run.seconds << " s";

  const std::regex transferred("Bytes transferred: ([0-9]+)");
  const std::regex remaining("Bytes remaining: ([0-9]+)");
  int64_t last_count = 0;
  uint64_t last_us = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(frame.at_us) + " us");
    EXPECT_EQ(frame.rows[0], "Ascii   Started");
    std::smatch sent, left;
    ASSERT_TRUE(std::regex_match(frame.rows[1], sent, transferred)) << frame.rows[1];
    ASSERT_TRUE(std::regex_match(frame.rows[2], left, remaining)) << frame.rows[2];
    // Both counts of one call: never one row from an earlier frame.
    EXPECT_EQ(std::stoll(sent[1]) + std::stoll(left[1]), kFlashSize);
    EXPECT_GE(std::stoll(sent[1]), last_count);
    last_count = std::stoll(sent[1]);
    EXPECT_EQ(frame.rows[3] == "Ascii   ended", frame.before_pause);
    // After the first, the frames carry the counts alone: no more often than
    // every 250 ms, but at once before the pause. Each carries the newest
    // drawing, and the one before it only where the newest is shorter (a
    // count that lost a digit) and leaves some of its cells standing.
    if (i > 0 && !frame.before_pause) {
      EXPECT_GE(frame.at_us - last_us, static_cast<uint64_t>(kCountFrameIntervalMs) * 1000);
      const std::regex drawing("Bytes transferred");
      const auto drawings =
          std::distance(std::sregex_iterator(frame.bytes.begin(), frame.bytes.end(), drawing), {});
      EXPECT_GE(drawings, 1) << frame.bytes;
      EXPECT_LE(drawings, 2) << frame.bytes;
    }
    last_us = frame.at_us;
  }
  // The screen stands complete before the pause, as the transfer leaves it.
  const Frame& paused = frames.back();
  EXPECT_TRUE(paused.before_pause);
  EXPECT_EQ(paused.rows, (std::vector<std::string>{"Ascii   Started", "Bytes transferred: 390870",
                                                   "Bytes remaining: 0", "Ascii   ended"}));
  EXPECT_EQ(paused.cursor, std::make_pair(1, 24));
}

TEST(TransferFrames, TheLogGetsWholeLinesInAFewWrites) {
  if (!kOwnWritesOnly) GTEST_SKIP() << "the sanitizer runtime writes too";
  Recorded run = RecordTransfer(false);
  ASSERT_EQ(run.problem, "");
  ASSERT_EQ(run.status, kSerialOk);
  std::string log;
  for (const Frame& frame : run.frames) {
    SCOPED_TRACE(frame.bytes);
    ASSERT_FALSE(frame.bytes.empty());
    EXPECT_EQ(frame.bytes.back(), '\n') << "a line cut between writes";
    log += frame.bytes;
  }
  // The counts at most once a second, each with its share and time left, and
  // the end as the log always had it.
  EXPECT_LE(static_cast<double>(run.frames.size()), run.seconds + 3) << run.seconds << " s";
  EXPECT_TRUE(log.starts_with("Ascii   Started\nBytes transferred: 0 (0%)\nBytes remaining: 0\n"))
      << log.substr(0, 200);
  EXPECT_TRUE(
      log.ends_with("Bytes transferred: 390870 (100%)\nBytes remaining: 0\nAscii   ended\n"))
      << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  EXPECT_EQ(log.find("\x1b"), std::string::npos);
}

// Counts redrawn in place, held between write-outs, against a console that
// draws each one as it comes: the terminal ends with the same screen and
// cursor, and an unchanged count costs no write.
TEST(TransferFrames, RedrawnCountsLeaveWhatDrawingEachOneWould) {
  if (!kOwnWritesOnly) GTEST_SKIP() << "the sanitizer runtime writes too";
  auto counts = [](Console& c, const std::string& sent, const std::string& left) {
    c.RedrawRows({{21, "Bytes transferred: " + sent}, {22, "Bytes remaining: " + left + "    "}});
  };
  const struct {
    const char* name;
    std::function<void(Console&)> draw;
    size_t writes;  // to the terminal: one a Flush with anything new
  } kCases[] = {
      {"longer counts take the place of shorter ones",
       [&](Console& c) {
         counts(c, "9", "91");
         counts(c, "10", "90");
         counts(c, "70", "30");
         c.Flush();
       },
       1},
      {"a shorter count leaves the longer one's last digit, as on the screen",
       [&](Console& c) {
         counts(c, "1000", "0");
         counts(c, "941", "59");
         c.Flush();
       },
       1},
      {"other drawing keeps its place between two counts",
       [&](Console& c) {
         counts(c, "60", "40");
         c.MoveTo(1, 10);
         c.WriteLine("Abort denied       ");
         counts(c, "120", "0");
         c.Write("after");
         c.Flush();
       },
       1},
      {"the same counts again write nothing",
       [&](Console& c) {
         counts(c, "60", "40");
         c.Flush();
         counts(c, "60", "40");
         c.Flush();
         counts(c, "120", "0");
         counts(c, "60", "40");
         c.Flush();
       },
       2},
      {"a clear wipes the counts held",
       [&](Console& c) {
         c.MoveTo(1, 5);
         c.Write("kept");
         counts(c, "60", "40");
         c.Clear();
         c.Write("top");
         c.Flush();
       },
       1},
      {"a row that would scroll is drawn at once",
       [&](Console& c) {
         c.RedrawRows({{kScreenRows, "last row"}});
         c.RedrawRows({{kScreenRows, "last"}});
         c.Flush();
       },
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeConsole reference;
    c.draw(reference);
    FakeClock clock;
    ScreenAfterEachWrite screen(clock, true);
    {
      ExitChain exits;
      TerminalConsole console(exits, TerminalConsole::ScreenOn::kStandardOutput, clock);
      console.Start();
      screen.Watch();
      c.draw(console);
      screen.Take();
    }
    ASSERT_EQ(screen.problem, "");
    ASSERT_EQ(screen.frames.size(), c.writes);
    const Frame& shown = screen.frames.back();
    for (int row = 1; row <= kScreenRows; ++row) {
      EXPECT_EQ(shown.screen[static_cast<size_t>(row - 1)], reference.Row(row)) << "row " << row;
    }
    EXPECT_EQ(shown.cursor, std::make_pair(reference.column(), reference.row()));
  }
}

}  // namespace
}  // namespace kavro
