/*
 * Exercises opening and reopening the modem's serial port and the wait for a modem's answer, all
 * against a fake platform with scripted lines and a simulated clock. A test opens the port, lets
 * the line's on_command callback deliver text after a delay, runs AwaitResponse, then checks the
 * result, the collected buffer, the bytes sent and the time used. Where the run may end inside the
 * call, the exit routine is installed first and RunToEnd returns the final status, or no value if
 * the call came back normally. A port has to be open before text is delivered to it or a wait
 * begins.
 */
#include "modem/modem_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/fake_platform.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

class ModemPortTest : public ::testing::Test {
 protected:
  ModemPortTest() { InstallExitRoutine(fp.platform, u, fp.images); }

  // COM numbers start at 1 and the array at 0, so Line(3) is lines[2]; passing 0 would index
  // before the array.
  FakeLine& Line(int com) { return fp.serial.lines[com - 1]; }
  // Needs an open port, since it dereferences u.ModemPort. Call it again after a reopen instead of
  // keeping the reference.
  FakePort& Port() { return static_cast<FakePort&>(*u.ModemPort); }

  FakePlatform fp;
  // Refers into fp, so fp must stay declared above it: members are initialised in declaration
  // order.
  Upgrade& u = fp.upgrade;
};

TEST_F(ModemPortTest, OpenSetsUpThePortOnPortDigitsCom) {
  u.PortDigit = '3';
  OpenModemPort(fp.serial, fp.exits, u, 9600);
  ASSERT_NE(u.ModemPort, nullptr);
  EXPECT_EQ(u.ModemPort, fp.serial.open_port(2));
  EXPECT_EQ(u.ModemPort->Rate(), 9600u);
  EXPECT_TRUE(Port().flow_set);
  EXPECT_TRUE(Port().dtr);
  EXPECT_TRUE(Port().rts);
  EXPECT_EQ(Port().flushes, 1);
  // Opening alone must put nothing on the wire.
  EXPECT_EQ(Line(3).sent, "");
}

TEST_F(ModemPortTest, ReopenClosesFirstAndSetsUpAgain) {
  u.PortDigit = '2';
  OpenModemPort(fp.serial, fp.exits, u, 9600);
  ReopenModemPort(fp.serial, fp.exits, u, 38400);
  // The line logs its opens across the close, while the flush count checked below belongs to the
  // port: it reads 1, not 2, after the second open.
  EXPECT_EQ(Line(2).opens, (std::vector<uint32_t>{9600, 38400}));
  EXPECT_EQ(Line(2).closes, 1);
  ASSERT_NE(u.ModemPort, nullptr);
  EXPECT_EQ(u.ModemPort->Rate(), 38400u);
  EXPECT_TRUE(Port().flow_set);
  EXPECT_EQ(Port().flushes, 1);
}

TEST(ModemPort, APortThatCannotBeOpenedEndsTheRunNamingItsDigit) {
  for (char digit : {'1', '4'}) {
    SCOPED_TRACE(digit);
    FakePlatform fake;
    InstallExitRoutine(fake.platform, fake.upgrade, fake.images);
    fake.upgrade.PortDigit = digit;
    // '4' - '1' is 3, the last of the four lines, so the loop covers both ends of the digit range.
    fake.serial.lines[digit - '1'].open_fails = true;
    EXPECT_EQ(fake.RunToEnd([&] { OpenModemPort(fake.serial, fake.exits, fake.upgrade, 9600); }),
              kOutcomeComError);
    EXPECT_EQ(fake.console.Row(1), std::string("Unexpected error on COM") + digit);
    EXPECT_EQ(fake.upgrade.ModemPort, nullptr);
  }
}

// One wait on COM 1 against a modem that answers every command with
// |answer| after |delay_ms|.
struct WaitCase {
  const char* name;
  std::string answer;
  uint64_t delay_ms = 50;
  std::string stale = {};  // waiting in the port before the wait starts
  bool flush = false;
  bool empty_buffer = true;
  std::string before = {};  // in the buffer before the wait
  bool found;
  std::string buffer;
};

TEST(AwaitResponse, CollectsAndTestsEveryPass) {
  // The buffers show what the reader stores: CR and LF are dropped, which is why "O" and "K" on
  // separate lines still match. The 4 s wait is 72 ticks of 92/1675 s, about 3.95 s, so answers at
  // 3900 and 4100 ms fall on either side of its end. In the last case the reader is full after 100
  // characters, and the "OK" that follows 120 others never gets in.
  const WaitCase kCases[] = {
      {.name = "echo then answer", .answer = "ATZ\r\r\nOK\r\n", .found = true, .buffer = "ATZOK"},
      {.name = "O and K on two lines", .answer = "O\r\nK\r\n", .found = true, .buffer = "OK"},
      {.name = "lower case", .answer = "ok\r\n", .found = false, .buffer = "ok"},
      {.name = "answer just inside the time",
       .answer = "OK",
       .delay_ms = 3900,
       .found = true,
       .buffer = "OK"},
      {.name = "answer after the time",
       .answer = "OK",
       .delay_ms = 4100,
       .found = false,
       .buffer = ""},
      {.name = "stale answer kept without a flush",
       .answer = "",
       .stale = "OK",
       .found = true,
       .buffer = "OK"},
      {.name = "stale answer flushed away",
       .answer = "",
       .stale = "OK",
       .flush = true,
       .found = false,
       .buffer = ""},
      {.name = "added to an earlier wait's text",
       .answer = "K",
       .empty_buffer = false,
       .before = "O",
       .found = true,
       .buffer = "OK"},
      {.name = "earlier text emptied", .answer = "K", .before = "O", .found = false, .buffer = "K"},
      {.name = "answer beyond the first 100 characters",
       .answer = std::string(120, 'x') + "OK",
       .found = false,
       .buffer = std::string(100, 'x')},
  };
  for (const WaitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    Upgrade& run = fake.upgrade;
    FakeLine& line = fake.serial.lines[0];
    line.on_command = [&c](FakePort& port, const std::string&) {
      if (!c.answer.empty()) port.Deliver(c.answer, c.delay_ms);
    };
    OpenModemPort(fake.serial, fake.exits, run, 9600);
    // Delivered after the open, because opening flushes the port; from here on only the wait's own
    // flush can remove it.
    if (!c.stale.empty()) static_cast<FakePort&>(*run.ModemPort).Deliver(c.stale);
    ResponseReader& reader = fake.answers;
    reader.Assign(c.before);

    ResponseWait wait;
    wait.flush = c.flush;
    wait.command = "ATZ";
    wait.pattern = "OK";
    wait.seconds = 4;
    wait.empty_buffer = c.empty_buffer;
    EXPECT_EQ(AwaitResponse(fake.modem, *run.ModemPort, reader, wait), c.found);
    EXPECT_EQ(reader.text(), c.buffer);
    // The wait adds the CR to the command. The command goes out even when a stale "OK" is already
    // there to match.
    EXPECT_EQ(line.sent, "ATZ\r");
  }
}

TEST_F(ModemPortTest, TakesOneCharacterAPassAndLeavesWhatFollowsTheAnswer) {
  Line(1).on_command = [](FakePort& port, const std::string&) { port.Deliver("OKXYZ\r\n", 10); };
  OpenModemPort(fp.serial, fp.exits, u, 9600);
  ResponseWait wait;
  wait.command = "AT";
  wait.pattern = "OK";
  wait.seconds = 2;
  ASSERT_TRUE(AwaitResponse(fp.modem, *u.ModemPort, fp.answers, wait));
  EXPECT_EQ(fp.answers.last_char(), 'K');
  // The index stands one past the stored text and counts from 1, so two characters leave it at 3.
  EXPECT_EQ(fp.answers.index(), 3u);
  std::string left;
  while (Port().CharWaiting(0)) left += static_cast<char>(Port().ReadChar());
  // Reading stops at the matching "K"; a wait that drained the port on each pass would swallow
  // these characters.
  EXPECT_EQ(left, "XYZ\r\n");
}

TEST_F(ModemPortTest, WaitsItsTicksAndNoLonger) {
  OpenModemPort(fp.serial, fp.exits, u, 9600);
  ResponseWait wait;
  wait.pattern = "OK";
  wait.seconds = 4;
  EXPECT_FALSE(AwaitResponse(fp.modem, *u.ModemPort, fp.answers, wait));
  EXPECT_EQ(Line(1).sent, "");  // no command: nothing goes out
  const EventTimer& timer = fp.answers.timer();
  // The timer counts 18 ticks to the second: 4 * 18 = 72.
  EXPECT_EQ(timer.expiry - timer.start, 72u);
  // It ended on the first tick past the expiry.
  EXPECT_EQ(fp.clock.TicksAt(fp.clock.now_us()), timer.expiry + 1);
}

TEST_F(ModemPortTest, ALongTextKeepsItsLatestCharactersWhenAskedTo) {
  Line(1).on_command = [](FakePort& port, const std::string&) {
    port.Deliver(std::string(300, 'x') + "\r\nDownload flash code\r\n", 10);
  };
  OpenModemPort(fp.serial, fp.exits, u, 38400);
  ResponseReader download(255, ResponseReader::WhenFull::kKeepLatest);
  download.Assign("old");
  ResponseWait wait;
  wait.command = "AT**";
  wait.pattern = "Download flash code";
  wait.seconds = 2;
  EXPECT_TRUE(AwaitResponse(fp.modem, *u.ModemPort, download, wait));
  EXPECT_EQ(download.text().size(), 255u);
  // 300 + 19 characters arrive without their line ends, and the 255 latest stay: 236 of 'x', then
  // the 19 of the pattern. The oldest 64 are pushed out, and "old" is gone too.
  EXPECT_EQ(download.text().substr(236), "Download flash code");
  EXPECT_EQ(download.index(), kMaxResponseIndex);  // stops at its top, never wraps
  EXPECT_EQ(download.last_char(), 'e');
  // The run's own buffer and timer are left alone.
  EXPECT_EQ(fp.answers.text(), "");
  EXPECT_EQ(fp.answers.timer().expiry, 0u);
}

TEST(AwaitResponse, ALostLineEndsTheWaitAtOnceAsItsCallerSays) {
  const struct {
    const char* name;
    bool no_answer;
    int outcome;
    std::optional<int> status;
  } kCases[] = {
      {"the run ends with outcome 13", false, kOutcomeComError, kOutcomeComError},
      {"the run ends with the caller's outcome", false, kOutcomeUploadFailed, kOutcomeUploadFailed},
      {"no answer on this port", true, kOutcomeComError, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fp;
    Upgrade& u = fp.upgrade;
    InstallExitRoutine(fp.platform, u, fp.images);
    u.PortDigit = '2';
    // The fake drops the line on COM 2 when it receives this command, so the loss happens during
    // the wait and not at the open.
    fp.serial.lines[1].hang_up_on = "ATI3";
    OpenModemPort(fp.serial, fp.exits, u, 38400);
    u.ModemFound = true;
    ResponseWait wait;
    wait.command = "ATI3";
    wait.pattern = "OK";
    wait.seconds = 10;
    wait.line_lost_outcome = c.outcome;
    wait.line_lost_is_no_answer = c.no_answer;
    // Starts as true so that the no-answer case has to overwrite it. When the run ends inside the
    // wait the assignment never happens and it stays true, which is why the check below applies
    // only without a status.
    bool answered = true;
    EXPECT_EQ(
        fp.RunToEnd([&] { answered = AwaitResponse(fp.modem, *u.ModemPort, fp.answers, wait); }),
        c.status);
    EXPECT_FALSE(answered && !c.status.has_value());
    // The 10 s were not waited out.
    EXPECT_LT(fp.clock.now_ms(), 100u);
    if (c.status == kOutcomeComError) {
      EXPECT_THAT(fp.console.transcript, ::testing::EndsWith("Unexpected error on COM2\n"));
    }
  }
}

TEST_F(ModemPortTest, ASignalEndsTheWaitAtOnce) {
  // EXPECT_EXIT runs the block in a child process, keeping the handlers and the signal away from
  // the other tests. raise returns and the block goes on, so it is the later wait that ends the
  // run, with 128 + SIGTERM. The child turns its checks into exit code 0 or 1; a missing status
  // becomes 1 and fails.
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        OpenModemPort(fp.serial, fp.exits, u, 9600);
        raise(SIGTERM);
        ResponseWait wait;
        wait.pattern = "OK";
        wait.seconds = 10;
        std::optional<int> status =
            fp.RunToEnd([&] { AwaitResponse(fp.modem, *u.ModemPort, fp.answers, wait); });
        // Ended by the signal, well before the wait's 10 s.
        std::exit(status.value_or(1) == 128 + SIGTERM && fp.clock.now_ms() < 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavro
