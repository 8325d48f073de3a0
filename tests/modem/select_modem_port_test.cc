/*
 * Covers the choice of the COM port, either by automatic search or by a digit the user types. Keys
 * are queued on the fake console before SelectModemPort runs, and scripted lines decide which port
 * answers "ATZ". The search tries the listed ports in order, closing those that stay silent, while
 * a named port is tested whether listed or not and stays open if it gives no answer. Each path
 * ends with a found modem on an open port or with an outcome, and the screen text, the opens and
 * the bytes sent show how it got there.
 */
#include "modem/select_modem_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

// Fills rows 1 to 3, so the results of a search begin on row 4.
const char kIntro[] =
    "1 You can now specify the COM port on which the modem is\n"
    "  attached or You can let the program find it automatically.\n"
    "  Press \"S\" to specify the COM-port, \"<ENTER>\" to find it automatically.\n";

// A modem that echoes "ATZ" and answers "OK" a little later.
void AnswerAtz(FakeLine& line) {
  line.on_command = [](FakePort& port, const std::string& command) {
    // Any other command gets silence, so a port answers only if it was sent exactly this text.
    if (command == "ATZ") port.Deliver("ATZ\r\r\nOK\r\n", 120);
  };
}

class SelectModemPortTest : public ::testing::Test {
 protected:
  SelectModemPortTest() { InstallExitRoutine(fp.platform, u, fp.images); }

  FakePlatform fp;
  // Bound to fp above, which must be constructed first.
  Upgrade& u = fp.upgrade;
};

struct SearchCase {
  const char* name;
  std::string listed;   // digits of the ports the system knows
  char answering = 0;   // digit of the port with the modem
  // The default 0 differs from the digits '1' to '4', so it selects no port.
  char open_fails = 0;  // digit of a port that cannot be opened
  std::string screen;   // rows 4 on
  std::optional<int> outcome;
  std::string opened;  // digits of the ports opened, each once at 9600
};

TEST(SelectModemPort, AutomaticSearchStopsAtTheFirstPortThatAnswers) {
  // The search goes by the list alone: a modem on an unlisted COM 2 is not found. A listed port
  // that fails to open ends the run at once, so COM 3 is not reached in the last case although its
  // modem would answer.
  const SearchCase kCases[] = {
      {.name = "modem on COM 2, four listed",
       .listed = "1234",
       .answering = '2',
       .screen = "Found COM 1 2 3 4\nTesting COM1\nNo response on COM1\nTesting COM2\n"
                 "Modem found on COM2",
       .outcome = std::nullopt,
       .opened = "12"},
      {.name = "modem on COM 1",
       .listed = "1234",
       .answering = '1',
       .screen = "Found COM 1 2 3 4\nTesting COM1\nModem found on COM1",
       .outcome = std::nullopt,
       .opened = "1"},
      {.name = "modem on COM 4, COM 2 and 4 listed",
       .listed = "24",
       .answering = '4',
       .screen = "Found COM 2 4\nTesting COM2\nNo response on COM2\nTesting COM4\n"
                 "Modem found on COM4",
       .outcome = std::nullopt,
       .opened = "24"},
      {.name = "modem on a port not listed",
       .listed = "13",
       .answering = '2',
       .screen = "Found COM 1 3\nTesting COM1\nNo response on COM1\nTesting COM3\n"
                 "No response on COM3\nThere was not found a modem.",
       .outcome = kOutcomeNoModem,
       .opened = "13"},
      {.name = "no port listed",
       .listed = "",
       .answering = '1',
       .screen = "Found COM\nThere was not found a modem.",
       .outcome = kOutcomeNoModem,
       .opened = ""},
      {.name = "listed port that cannot be opened",
       .listed = "123",
       .answering = '3',
       .open_fails = '2',
       .screen = "Found COM 1 2 3\nTesting COM1\nNo response on COM1\nTesting COM2\n"
                 "Unexpected error on COM2",
       .outcome = kOutcomeComError,
       .opened = "12"},
  };
  for (const SearchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    Upgrade& run = fake.upgrade;
    InstallExitRoutine(fake.platform, run, fake.images);
    for (int i = 0; i < 4; ++i) {
      FakeLine& line = fake.serial.lines[i];
      char digit = static_cast<char>('1' + i);
      line.listed = c.listed.find(digit) != std::string::npos;
      line.open_fails = digit == c.open_fails;
      if (digit == c.answering) AnswerAtz(line);
    }
    // Enter selects the automatic search.
    fake.console.Type("\r");

    EXPECT_EQ(fake.RunToEnd([&] { SelectModemPort(fake.modem, run, fake.answers); }), c.outcome);
    // Screen leaves out the blank at the end of a row: the transcript has "Found COM 1 2 3 4 "
    // with a trailing space, the expected screen text does not.
    EXPECT_EQ(fake.console.Screen(), kIntro + c.screen);
    // A search that found nothing names the devices outside COM 1-4.
    EXPECT_EQ(fake.serial.device_lists, c.outcome == kOutcomeNoModem ? 1 : 0);
    for (int i = 0; i < 4; ++i) {
      char digit = static_cast<char>('1' + i);
      SCOPED_TRACE(digit);
      const FakeLine& line = fake.serial.lines[i];
      bool opened = c.opened.find(digit) != std::string::npos;
      // A failed open is logged too, so COM 2 in the last case counts as opened although nothing
      // is sent there.
      EXPECT_EQ(line.opens, opened ? std::vector<uint32_t>{9600} : std::vector<uint32_t>{});
      EXPECT_EQ(line.sent, opened && digit != c.open_fails ? "ATZ\r" : "");
      // Only the port that answered is still open; a search closes the others.
      EXPECT_EQ(fake.serial.open_port(i) != nullptr, !c.outcome && digit == c.answering);
    }
    if (!c.outcome) {
      EXPECT_TRUE(run.ModemFound);
      EXPECT_EQ(run.PortDigit, c.answering);
      EXPECT_EQ(run.ModemPort, fake.serial.open_port(c.answering - '1'));
      EXPECT_EQ(run.ModemPort->Rate(), 9600u);
      // Holds the echo as well as the answer, without CR and LF.
      EXPECT_EQ(fake.answers.text(), "ATZOK");
    }
  }
}

TEST_F(SelectModemPortTest, ASilentPortIsGivenUpAfterFourSeconds) {
  AnswerAtz(fp.serial.lines[1]);
  double com2_tested_at = 0;
  // A copy of the callback AnswerAtz installed, taken before the line's own is replaced; the
  // wrapper notes the time and then passes the command on.
  auto answer = fp.serial.lines[1].on_command;
  fp.serial.lines[1].on_command = [&](FakePort& port, const std::string& command) {
    com2_tested_at = fp.clock.seconds();
    answer(port, command);
  };
  fp.console.Type("\r");
  SelectModemPort(fp.modem, u, fp.answers);
  // Row 4 lists the ports and row 5 says that COM 1 is being tested.
  EXPECT_EQ(fp.console.Row(6), "No response on COM1");
  // The clock starts near zero, so the time of COM 2's command is the length of COM 1's wait: 4 s
  // as 72 ticks, about 3.95 s.
  EXPECT_NEAR(com2_tested_at, 72 * 92.0 / 1675, 0.06);
}

TEST_F(SelectModemPortTest, ANamedPortIsTestedEvenWhenNotListed) {
  for (auto& line : fp.serial.lines) line.listed = false;
  AnswerAtz(fp.serial.lines[2]);
  // Keys that the questions do not take, a cursor key (Del, scan code 83)
  // among them, pass without output.
  fp.console.Type("x ");
  fp.console.TypeKey(kKeyExtended);
  // 83 is also the character code of 'S'. If the code after kKeyExtended were read as a plain key,
  // it would answer the first question.
  fp.console.TypeKey(83);
  // The small "s" is accepted like the capital one. "9" and Enter then reach the digit question,
  // which ignores both and waits for 1 to 4.
  fp.console.Type("s9\r");
  fp.console.TypeKey(kKeyExtended);
  fp.console.TypeKey(75);
  fp.console.Type("3");

  EXPECT_EQ(fp.RunToEnd([&] { SelectModemPort(fp.modem, u, fp.answers); }), std::nullopt);
  EXPECT_EQ(
      fp.console.transcript,
      std::string(kIntro) + "Enter COM port nr. (1,2,3,4) ?\nTesting COM3\nModem found on COM3\n");
  // The transcript has this prompt directly after the three intro rows, so it reaches row 11 by
  // cursor placement and not by line feeds.
  EXPECT_EQ(fp.console.Row(11), "Enter COM port nr. (1,2,3,4) ?");
  EXPECT_EQ(fp.console.Row(12), "Testing COM3");
  EXPECT_EQ(fp.console.Row(13), "Modem found on COM3");
  EXPECT_TRUE(u.ModemFound);
  EXPECT_EQ(u.PortDigit, '3');
  EXPECT_EQ(fp.serial.lines[2].opens, std::vector<uint32_t>{9600});
}

TEST_F(SelectModemPortTest, ANamedPortThatDoesNotAnswerIsLeftForTheLastStep) {
  fp.console.Type("S1");
  EXPECT_EQ(fp.RunToEnd([&] { SelectModemPort(fp.modem, u, fp.answers); }), kOutcomeNoModem);
  EXPECT_EQ(fp.console.Row(13), "No response on COM1");
  EXPECT_EQ(fp.console.Row(14), "There was not found a modem.");
  EXPECT_FALSE(u.ModemFound);
  // Unlike the search, a named port is not closed on silence; it is still open when the run has
  // ended.
  EXPECT_NE(fp.serial.open_port(0), nullptr);
  EXPECT_EQ(fp.serial.lines[0].closes, 0);
  EXPECT_EQ(fp.serial.device_lists, 0) << "the user named the port";
}

TEST_F(SelectModemPortTest, APortTakenSinceTheListIsPassedOverAndGetsNothing) {
  // A port held by another program counts as silent in a search: the screen says "No response",
  // nothing is sent, and the holder is kept in Facts as the reason.
  fp.serial.lines[0].taken_by = "another kavro-upgrade run (pid 77, user ann) has it open";
  AnswerAtz(fp.serial.lines[1]);
  fp.console.Type("\r");
  EXPECT_EQ(fp.RunToEnd([&] { SelectModemPort(fp.modem, u, fp.answers); }), std::nullopt);
  EXPECT_EQ(fp.console.transcript, std::string(kIntro) +
                                       "Found COM 1 2 3 4 \nTesting COM1\nNo response on COM1\n"
                                       "Testing COM2\nModem found on COM2\n");
  EXPECT_EQ(fp.serial.lines[0].sent, "");
  ASSERT_EQ(u.Facts.passed_over_ports.size(), 1u);
  EXPECT_EQ(u.Facts.passed_over_ports[0].com, 1);
  EXPECT_EQ(u.Facts.passed_over_ports[0].device, "/dev/ttyS0");
  EXPECT_EQ(u.Facts.passed_over_ports[0].reason, fp.serial.lines[0].taken_by);
  EXPECT_EQ(u.PortDigit, '2');

  // The same port chosen by hand ends the run.
  FakePlatform by_hand;
  InstallExitRoutine(by_hand.platform, by_hand.upgrade, by_hand.images);
  by_hand.serial.lines[0].taken_by = "minicom (pid 8695, user ann) has it open";
  by_hand.console.Type("S1");
  EXPECT_EQ(
      by_hand.RunToEnd([&] { SelectModemPort(by_hand.modem, by_hand.upgrade, by_hand.answers); }),
      kOutcomeComError);
  EXPECT_EQ(by_hand.console.Row(13), "Unexpected error on COM1");
  // Only a search passes ports over; here the run ended instead, so nothing is recorded.
  EXPECT_TRUE(by_hand.upgrade.Facts.passed_over_ports.empty());
}

TEST_F(SelectModemPortTest, ANamedPortThatCannotBeOpenedEndsWithItsDigit) {
  // The open fails without a holder being named, and the digit typed, '4', has to appear in the
  // message.
  fp.serial.lines[3].open_fails = true;
  fp.console.Type("S4");
  EXPECT_EQ(fp.RunToEnd([&] { SelectModemPort(fp.modem, u, fp.answers); }), kOutcomeComError);
  EXPECT_EQ(fp.console.Row(12), "Testing COM4");
  EXPECT_EQ(fp.console.Row(13), "Unexpected error on COM4");
}

}  // namespace
}  // namespace kavro
