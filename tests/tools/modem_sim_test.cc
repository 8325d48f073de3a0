// The simulated modem, talked to through its pseudo-terminal as the utility
// talks to a COM port.
#include "support/modem_sim.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavro-firmware-gen/firmware_gen.h"
#include "support/termios2_rate.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bounds each single wait. A wait ends as soon as its condition holds, so only a failing test
// takes this long.
constexpr auto kDeadline = 10s;

// A flash loader and a flash code as the package carries them: the loader
// with CR LF line ends, the flash code with CR CR LF and an S8 to close it.
constexpr char kLoader[] =
    "S00900006C6F616465727F\r\n"
    "S10B10004E714E754E714E75E0\r\n"
    "S113100800112233445566778899AABBCCDDEEFFDC\r\n"
    "S9031000EC\r\n";
// The records use two-, three- and four-byte addresses, so all three widths get parsed. In the S2
// line the count 0C covers 3 address bytes, 8 data bytes and the checksum; count, address and data
// add up to CE in the low byte, whose complement is the 31 at the end.
constexpr char kFlash[] =
    "S0080000666C617368E9\r\r\n"
    "S20C0200000123456789ABCDEF31\r\r\n"
    "S30D00020008FEDCBA9876543210B0\r\r\n"
    "S804020000F9\r\r\n";
constexpr char kFlashRecord[] = "S113100800112233445566778899AABBCCDDEEFFDC\r\n";

// The test's end of the line: the COM port that the utility would open.
class Line {
 public:
  explicit Line(const std::string& path, uint32_t rate = 38400) {
    // Non-blocking, so that Write and ReadUntil can keep their own deadline instead of hanging in
    // a system call. O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling
    // terminal, and O_CLOEXEC keeps a program started later from holding the line open.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << "open(" << path << "): " << std::strerror(errno);
    SetRate(rate);
  }
  ~Line() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Lets the destructor run after an explicit Close without closing a descriptor number that may
    // by then belong to something else.
    fd_ = -1;
  }

  void SetRate(uint32_t rate) { EXPECT_TRUE(SetRawLineRate(fd_, rate)) << std::strerror(errno); }

  // Writes all of |text|; false when the line refuses it (|error| = errno).
  bool Write(std::string_view text, int* error = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // A full line (EAGAIN) or an interrupted call is tried again; any other error ends the write
      // at once and is handed back.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        if (error) *error = errno;
        return false;
      }
      if (std::chrono::steady_clock::now() > end) {
        // Reports EAGAIN for a line that stayed full, so a caller can tell it from a line that is
        // gone, which gives EIO.
        if (error) *error = EAGAIN;
        return false;
      }
      // Sleeps until there is room, 10 ms at most. The result of poll does not matter, because the
      // loop tries the write again either way.
      pollfd fd{fd_, POLLOUT, 0};
      ::poll(&fd, 1, 10);
    }
    return true;
  }

  void Send(std::string_view text) { EXPECT_TRUE(Write(text)) << "writing " << text; }

  // Everything received up to and including |text|; what follows stays
  // for the next read.
  std::string ReadUntil(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    size_t at;
    // Looks through what is already held before it waits, so an answer that arrived together with
    // an earlier one is found at once.
    while ((at = pending_.find(text)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no \"" << text << "\" in \"" << pending_ << "\"";
        // Hands over all that came and leaves nothing behind, so the caller's comparison shows it
        // too and the next read starts afresh.
        return std::exchange(pending_, {});
      }
      pollfd fd{fd_, POLLIN, 0};
      ::poll(&fd, 1, 10);
      Take();
    }
    std::string head = pending_.substr(0, at + text.size());
    pending_.erase(0, at + text.size());
    return head;
  }

  // Whatever has arrived, without waiting.
  std::string ReadNow() {
    // An empty result proves silence only if the modem has already dealt with what was sent. The
    // tests that expect silence therefore wait for the simulator's log line first.
    Take();
    return std::exchange(pending_, {});
  }

  int fd() const { return fd_; }

 private:
  void Take() {
    char buffer[4096];
    ssize_t n;
    // Reads until the line has nothing more to give. The end of the line and errors look the same
    // as no data here; ReadUntil notices them only through its deadline.
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string pending_;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// AT** and the loader, up to the loader's request for the flash code.
void SendLoader(Line& line, std::string_view loader = kLoader) {
  line.Send("AT**\r");
  // The loader may go out only after this answer. The echo ends in a bare CR, so the first CR LF
  // is the one that closes the answer. The request for the flash code is left to the caller, since
  // one of the faults keeps it back.
  EXPECT_EQ(line.ReadUntil("\r\n"), "AT**\rDownload initiated ..\r\n");
  line.Send(loader);
}

TEST(ModemSimTest, AnswersTheCommandsOfEachModel) {
  const struct {
    const char* model;
    std::vector<std::pair<std::string, std::string>> dialogue;  // command, answer
  } kModels[] = {
      {"KAVRO vimbra 560 Voice",
       {{"ATZ", "OK\r\n"},
        {"AT", "OK\r\n"},
        {"at", "OK\r\n"},
        {"ATI3", "KAVRO vimbra 560 Voice V1.10\r\nOK\r\n"},
        {"ATI2", "OK\r\n"},
        {"ATI7", "ERROR\r\n"}}},
      {"KAVRO vimbra 336 Voice",
       {{"ATI3", "KAVRO vimbra 336 Voice V1.10\r\nOK\r\n"}, {"ATI2", "OK\r\nOK\r\n"}}},
  };
  for (const auto& model : kModels) {
    SCOPED_TRACE(model.model);
    ModemSim sim({"--model", model.model});
    Line line(sim.port());
    for (const auto& [command, answer] : model.dialogue) {
      // The comparison takes in everything since the previous answer, so a surplus OK after one
      // command shows up in front of the echo of the next.
      SCOPED_TRACE(command);
      line.Send(command + "\r");
      EXPECT_EQ(line.ReadUntil(answer), command + "\r" + answer);
    }
  }
}

TEST(ModemSimTest, EchoesWhatItHearsUnlessTold) {
  const struct {
    std::vector<std::string> args;
    const char* heard;
  } kCases[] = {
      {{}, "hello\rATZ\rOK\r\n"},
      {{"--echo"}, "hello\rATZ\rOK\r\n"},
      {{"--no-echo"}, "OK\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.heard);
    ModemSim sim(c.args);
    Line line(sim.port());
    // A line without the attention code is no command: echoed, not answered.
    line.Send("hello\rATZ\r");
    EXPECT_EQ(line.ReadUntil("OK\r\n"), c.heard);
    // The simulator writes its summary when it ends, so it has to be stopped before the summary is
    // read.
    sim.Stop();
    EXPECT_THAT(sim.Summary().commands, ElementsAre("ATZ"));
  }
}

TEST(ModemSimTest, SpeaksOnlyAtItsLineRates) {
  const struct {
    int port_clock;
    uint32_t rate;
    bool speaks;
  } kCases[] = {
      {1, 38400, true}, {1, 115200, true}, {1, 28800, false},
      {2, 19200, true}, {2, 38400, false}, {2, 115200, false},
      {4, 28800, true}, {4, 9600, true},   {4, 38400, false},
  };
  // The rate that counts is the port's rate times its clock factor: 19200 at 2 and 9600 at 4 both
  // give 38400, and 28800 at 4 gives 115200, which the modem hears. 38400 at 2 gives 76800 and is
  // ignored.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " on a port clocked " + std::to_string(c.port_clock));
    ModemSim sim({"--port-clock", std::to_string(c.port_clock)});
    Line line(sim.port(), c.rate);
    line.Send("ATZ\r");
    if (c.speaks) {
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "ATZ\rOK\r\n");
    } else {
      // The four bytes of "ATZ" and its CR must have been dropped before the rate changes, or they
      // might be heard at the new one. AT follows instead of a second ATZ, so that the summary
      // shows which of the two was heard.
      ASSERT_TRUE(sim.WaitForLog("ignored 4 bytes", kDeadline)) << sim.Log();
      line.SetRate(38400 / static_cast<uint32_t>(c.port_clock));
      line.Send("AT\r");
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "AT\rOK\r\n");
    }
    sim.Stop();
    ModemSimSummary summary = sim.Summary();
    EXPECT_THAT(summary.commands, ElementsAre(c.speaks ? "ATZ" : "AT"));
    EXPECT_EQ(summary.ignored_bytes, c.speaks ? 0u : 4u);
  }
}

TEST(ModemSimTest, TakesTheDownloadAndComesBackWithTheNewFirmware) {
  // Read as it comes, at the line's pace, and a byte at a time at that pace
  // as a UART without a FIFO drains.
  const std::vector<std::vector<std::string>> kReaders = {
      {"--echo"}, {"--pace"}, {"--pace", "--take", "1"}, {"--take", "7"}};
  for (const std::vector<std::string>& reader : kReaders) {
    SCOPED_TRACE(::testing::PrintToString(reader));
    std::vector<std::string> args = reader;
    args.insert(args.end(),
                {"--restart-ms", "50", "--new-version", "1.30", "--exit-after-restart"});
    ModemSim sim(args);
    {
      Line line(sim.port(), 115200);
      SendLoader(line);
      EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
      line.Send(kFlash);
      EXPECT_THAT(line.ReadUntil("\r\n"), HasSubstr("mmed"));
      // A command sent before the restart is over is not sure of an answer, so the test waits for
      // the log and not for a fixed time.
      ASSERT_TRUE(sim.WaitForLog("restarted", kDeadline)) << sim.Log();
      line.Send("ATZ\r");
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "ATZ\rOK\r\n");
      line.Send("ATI3\r");
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "ATI3\rKAVRO vimbra 560 Voice V1.30\r\nOK\r\n");
      line.Send("ATI2\r");
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "ATI2\rOK\r\n");
    }
    // Closing the line after the restart ends the session.
    ASSERT_TRUE(sim.WaitForExit(kDeadline)) << sim.Log();
    // Needs no Stop: with --exit-after-restart the simulator has ended by itself and left its
    // summary.
    ModemSimSummary summary = sim.Summary();
    EXPECT_THAT(summary.commands, ElementsAre("AT**", "ATZ", "ATI3", "ATI2"));
    EXPECT_EQ(summary.loader_bytes, std::strlen(kLoader));
    EXPECT_EQ(summary.flash_bytes, std::strlen(kFlash));
    // Four records of the loader and four of the flash code, their S0 headers and closing records
    // included.
    EXPECT_EQ(summary.records, 8u);
    EXPECT_EQ(summary.bad_records, 0u);
    EXPECT_EQ(FileText(sim.loader_path()), kLoader);
    // The saved file must match byte for byte, the doubled carriage returns included.
    EXPECT_EQ(FileText(sim.flash_path()), kFlash);
  }
}

TEST(ModemSimTest, NamesTheVersionTheFlashedCodeCarries) {
  // The version text is split over two records, as it may be in any image.
  const std::string carrying = firmware::SmallFlash(3, 5, "1.40");
  const struct {
    const char* name;
    std::string flash;
    std::vector<std::string> args;
    const char* named;
  } kCases[] = {
      {"carried", carrying, {}, "1.40"},
      {"carried beats --new-version", carrying, {"--new-version", "1.30"}, "1.40"},
      {"kept", carrying, {"--keep-version"}, "1.10"},
      {"none carried", kFlash, {"--new-version", "1.30"}, "1.30"},
  };
  // The cases settle which version wins: --keep-version over the one in the code, the one in the
  // code over --new-version, and --new-version over the 1.10 the modem starts with.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--restart-ms", "50"});
    ModemSim sim(args);
    Line line(sim.port(), 115200);
    SendLoader(line);
    EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
    line.Send(c.flash);
    EXPECT_THAT(line.ReadUntil("\r\n"), HasSubstr("mmed"));
    ASSERT_TRUE(sim.WaitForLog("restarted", kDeadline)) << sim.Log();
    line.Send("ATI3\r");
    EXPECT_EQ(line.ReadUntil("OK\r\n"),
              "ATI3\rKAVRO vimbra 560 Voice V" + std::string(c.named) + "\r\nOK\r\n");
  }
}

TEST(ModemSimTest, CountsRecordsThatDoNotCheck) {
  ModemSim sim;
  Line line(sim.port());
  const std::string loader =
      "S00900006C6F616465727F\r\n"
      "S10B10004E714E754E714E75E1\r\n"                  // checksum off by one
      "S10C10004E714E754E714E75E0\r\n"                  // count one too many
      "S113100800112233445566778899AABBCCDDEEFGDC\r\n"  // not hex
      "S113100800112233445566778899AABBCCDDEEFFDC\r\n"
      "S9031000EC\r\n";
  SendLoader(line, loader);
  // The loader still asks for the flash code: the modem only counts.
  EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
  sim.Stop();
  ModemSimSummary summary = sim.Summary();
  EXPECT_EQ(summary.records, 6u);
  // The three marked lines are bad; the header, the second data record and the closing S9 are
  // good. Bad records still count in the total and in the bytes, and are saved as they came.
  EXPECT_EQ(summary.bad_records, 3u);
  EXPECT_EQ(summary.loader_bytes, loader.size());
  EXPECT_EQ(FileText(sim.loader_path()), loader);
}

TEST(ModemSimTest, AnswersAsItsFaultSays) {
  const struct {
    const char* fault;
    const char* command;
    const char* last_line;
    const char* heard;
  } kCases[] = {
      {"--lowercase-ok", "ATZ", "ok\r\n", "ATZ\rok\r\n"},
      {"--split-ok", "ATZ", "K\r\n", "ATZ\rO\r\nK\r\n"},
      {"--rom-fail", "ATI2", "ERROR\r\n", "ATI2\rERROR\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    ModemSim sim({c.fault});
    Line line(sim.port());
    line.Send(std::string(c.command) + "\r");
    // Waits for the last line of each answer, as the usual "OK" never appears in one piece when it
    // is split over two lines.
    EXPECT_EQ(line.ReadUntil(c.last_line), c.heard);
  }
}

TEST(ModemSimTest, PutsJunkBeforeEachAnswerWithGarbage) {
  ModemSim sim({"--garbage"});
  Line line(sim.port());
  line.Send("ATZ\r");
  std::string heard = line.ReadUntil("OK\r\n");
  // Must stop the test on failure: the next line subtracts 8, the length of the echo and the OK
  // together, and would wrap round for anything shorter.
  ASSERT_GT(heard.size(), std::strlen("ATZ\rOK\r\n"));
  std::string junk = heard.substr(4, heard.size() - 8);
  EXPECT_EQ(heard.substr(0, 4), "ATZ\r");
  // Junk with a line end or a letter of "OK" in it could be taken for an answer or cut one in two.
  EXPECT_EQ(junk.find_first_of("\r\nOK"), std::string::npos) << junk;
}

// Another program's probe (ModemManager's QCDM frame, with no line end) or
// line noise before a command: the modem waits for "AT" and passes over what
// came before it, so the command that follows is answered.
TEST(ModemSimTest, PassesOverWhatComesBeforeTheAttentionCode) {
  // The length is given because the frame holds a NUL, at which a plain literal would end after
  // its first byte.
  const std::string qcdm("\x7e\x00\x78\xf0\x7e", 5);
  const struct {
    std::string sent;
    const char* command;  // as the summary lists it; empty: none
  } kCases[] = {
      {qcdm + "ATZ\r", "ATZ"}, {qcdm + "\rATZ\r", "ATZ"}, {"noise aaT at\r", "at"}, {"AAT\r", "AT"},
      {"aTZ\r", ""},
  };
  // Both letters of the attention code must be of the same case: "aaT" is passed over and the "at"
  // behind it counts, while "aTZ" is no command at all. In "AAT" the second A starts the code
  // anew.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    ModemSim sim({"--no-echo"});
    Line line(sim.port());
    line.Send(c.sent);
    if (*c.command != '\0') {
      EXPECT_EQ(line.ReadUntil("OK\r\n"), "OK\r\n");
    }
    // Shows that the modem still listens after the junk. Where no command was due, the one OK
    // belongs to this AT, and the list of commands confirms it.
    line.Send("AT\r");
    EXPECT_EQ(line.ReadUntil("OK\r\n"), "OK\r\n");
    sim.Stop();
    std::vector<std::string> commands = sim.Summary().commands;
    if (*c.command != '\0') {
      EXPECT_THAT(commands, ElementsAre(c.command, "AT"));
    } else {
      EXPECT_THAT(commands, ElementsAre("AT"));
    }
  }
}

// The folder of saved images may be a shared one: a link another user
// planted there as an image's name is not written through.
TEST(ModemSimTest, SavesNoImageThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  // mkdtemp writes the name it chose over the X's, so the string itself must be writable.
  std::string shared = testing::TempDir() + "/sim-pub-XXXXXX";
  ASSERT_NE(mkdtemp(shared.data()), nullptr);
  // mkdtemp makes a folder for its owner alone; this opens it to everyone with the sticky bit set,
  // as /tmp is.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = shared + ".victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (shared + "/loader.srec").c_str()), 0);
  // lchown changes the owner of the link itself, where chown would follow it to the file.
  ASSERT_EQ(lchown((shared + "/loader.srec").c_str(), 65534, 65534), 0);
  {
    ModemSim sim({"--save", shared});
    Line line(sim.port(), 115200);
    SendLoader(line);
    // The download goes on although the loader is not saved under that name.
    EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
    EXPECT_TRUE(sim.WaitForLog("loader.srec is a symbolic link of user 65534", kDeadline))
        << sim.Log();
  }
  EXPECT_EQ(FileText(victim), "precious");
  std::system(("rm -rf '" + shared + "' '" + victim + "'").c_str());
}

TEST(ModemSimTest, KeepsSilentWithNoAnswer) {
  ModemSim sim({"--no-answer"});
  Line line(sim.port());
  line.Send("ATZ\r");
  ASSERT_TRUE(sim.WaitForLog("not answering ATZ", kDeadline)) << sim.Log();
  EXPECT_EQ(line.ReadNow(), "");
  sim.Stop();
  // A command counts as heard even when it gets no answer.
  EXPECT_THAT(sim.Summary().commands, ElementsAre("ATZ"));
}

TEST(ModemSimTest, LeavesOutTheDownloadTextsItIsToldTo) {
  {
    SCOPED_TRACE("--no-download-initiated");
    ModemSim sim({"--no-download-initiated"});
    Line line(sim.port());
    line.Send("AT**\r");
    // The echo still comes; only the text after it is held back.
    EXPECT_EQ(line.ReadUntil("AT**\r"), "AT**\r");
    ASSERT_TRUE(sim.WaitForLog("not starting the download", kDeadline)) << sim.Log();
    EXPECT_EQ(line.ReadNow(), "");
  }
  {
    SCOPED_TRACE("--no-flash-code-request");
    ModemSim sim({"--no-flash-code-request"});
    Line line(sim.port());
    SendLoader(line);
    ASSERT_TRUE(sim.WaitForLog("does not ask", kDeadline)) << sim.Log();
    EXPECT_EQ(line.ReadNow(), "");
  }
  for (const char* fault : {"--no-mmed", "--no-restart"}) {
    SCOPED_TRACE(fault);
    ModemSim sim({fault, "--restart-ms", "0"});
    Line line(sim.port());
    SendLoader(line);
    EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
    line.Send(kFlash);
    // Each fault ends in a different log line, and only after it is it certain that nothing more
    // will be sent. Both must leave the line silent after the flash code.
    ASSERT_TRUE(sim.WaitForLog(std::string(fault) == "--no-mmed" ? "restarted" : "does not restart",
                               kDeadline))
        << sim.Log();
    EXPECT_EQ(line.ReadNow(), "");
  }
}

TEST(ModemSimTest, AnswersAfterTheRestartOnlyFromTheNthTry) {
  ModemSim sim({"--restart-after-tries", "3", "--restart-ms", "0"});
  Line line(sim.port());
  SendLoader(line);
  EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
  line.Send(kFlash);
  EXPECT_THAT(line.ReadUntil("\r\n"), HasSubstr("mmed"));
  ASSERT_TRUE(sim.WaitForLog("restarted", kDeadline)) << sim.Log();
  for (const char* unanswered : {"(try 1 ", "(try 2 "}) {
    line.Send("ATZ\r");
    // Waiting for each try in the log keeps the tries apart. The space after the number keeps "try
    // 1" from matching a "try 10".
    ASSERT_TRUE(sim.WaitForLog(unanswered, kDeadline)) << sim.Log();
    EXPECT_EQ(line.ReadNow(), "");
  }
  line.Send("ATZ\r");
  // Here the answer is expected without an echo before it, and the unanswered tries brought none
  // either.
  EXPECT_EQ(line.ReadUntil("OK\r\n"), "OK\r\n");
  sim.Stop();
  EXPECT_THAT(sim.Summary().commands, ElementsAre("AT**", "ATZ", "ATZ", "ATZ"));
}

// The flash code starts like kFlash and goes on far beyond any limit below.
std::string LongFlash() {
  std::string flash = "S0080000666C617368E9\r\n";
  // The header line has 22 bytes and each record 44, so the whole comes to 22 + 64 * 44 = 2838
  // bytes, against limits of 100.
  for (int i = 0; i < 64; ++i) flash += kFlashRecord;
  return flash;
}

TEST(ModemSimTest, StopsReadingAndHoldsCtsLow) {
  ModemSim sim({"--stop-reading-at", "100"});
  Line line(sim.port());
  SendLoader(line);
  EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
  // Calls Write and not Send, because a refusal part of the way is no failure here.
  line.Write(LongFlash());  // the modem may stop it part of the way
  ASSERT_TRUE(sim.WaitForLog("CTS held low", kDeadline)) << sim.Log();
  // With CTS low not a byte more leaves the port.
  EXPECT_EQ(::write(line.fd(), "S", 1), -1);
  // The byte is written straight to the descriptor, since Line::Write would retry on EAGAIN until
  // its deadline.
  EXPECT_EQ(errno, EAGAIN);
  sim.Stop();
  EXPECT_EQ(sim.Summary().flash_bytes, 100u);
  EXPECT_EQ(FileText(sim.flash_path()), LongFlash().substr(0, 100));
}

TEST(ModemSimTest, HangsUpMidTransfer) {
  ModemSim sim({"--hangup-at", "100"});
  Line line(sim.port());
  SendLoader(line);
  EXPECT_EQ(line.ReadUntil("\r\n"), "Download flash code\r\n");
  // The program's writes fail once the line is gone.
  int error = 0;
  // A write can succeed in full before the modem hangs up, because the terminal buffers it. So the
  // flash code is sent again until a write fails, and EIO then tells the lost line from one that
  // is merely full.
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       line.Write(LongFlash(), &error) && std::chrono::steady_clock::now() < end;) {
  }
  EXPECT_EQ(error, EIO);
  ASSERT_TRUE(sim.WaitForExit(kDeadline)) << sim.Log();
  EXPECT_EQ(sim.Summary().flash_bytes, 100u);
}

TEST(ModemSimTest, HangsUpWhenACommandComesItsNthTime) {
  ModemSim sim({"--hangup-on", "ATZ:2"});
  Line line(sim.port());
  line.Send("ATZ\r");
  EXPECT_EQ(line.ReadUntil("OK\r\n"), "ATZ\rOK\r\n");
  line.Send("ATI3\r");
  EXPECT_THAT(line.ReadUntil("OK\r\n"), HasSubstr("V1.10"));
  // The second ATZ sets off the hang-up; the ATI3 between the two does not count towards it. The
  // command that ended the session is still listed in the summary.
  line.Send("ATZ\r");
  ASSERT_TRUE(sim.WaitForExit(kDeadline)) << sim.Log();
  EXPECT_THAT(sim.Log(), HasSubstr("hanging up on ATZ"));
  EXPECT_EQ(sim.Summary().commands, (std::vector<std::string>{"ATZ", "ATI3", "ATZ"}));
}

}  // namespace
}  // namespace kavro
