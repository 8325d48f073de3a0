// The real console, run in a pseudo-terminal through the console probe.
#include "platform/console/terminal_console.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"
#include "support/terminal_session.h"

namespace kavro {
namespace {

SessionOptions Probe(std::vector<std::string> arguments) {
  SessionOptions options;
  options.argv = {BuiltProgram("console_probe")};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return options;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TerminalConsole, ReadsKeysAsThePcKeyboardDoes) {
  TerminalSession session(Probe({"keys"}));
  ASSERT_TRUE(session.WaitForRow(3, "Keys:"));
  EXPECT_EQ(session.Row(1), "Probe ready");
  // The pair is column, then row, both counted from 1: "Keys:" fills columns 1 to 5 of row 3, so
  // the cursor waits in column 6.
  EXPECT_EQ(session.Cursor(), std::make_pair(6, 3));

  // Read while the probe waits for a key. Without ICANON a key arrives at once and not after a
  // whole line, without ECHO the terminal doesn't print it itself, and with ICRNL off Enter stays
  // 13 where it would otherwise turn into 10. ISIG stays on, so Ctrl-C still raises a signal.
  termios raw = session.TerminalAttributes();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_NE(raw.c_lflag & ISIG, 0u);
  EXPECT_EQ(raw.c_iflag & ICRNL, 0u);

  // All cases share one session, so their order matters. A key without a character shows as 0 and
  // a second number, and an unknown sequence must be swallowed whole: only the y after it, 121,
  // may show.
  const struct {
    const char* name;
    const char* typed;
    const char* values;
  } kCases[] = {
      {"Enter", "\r", " 13"},
      {"xterm Up", "\x1b[A", " 0 72"},
      {"application mode Down", "\x1bOB", " 0 80"},
      {"Linux console F1", "\x1b[[A", " 0 59"},
      {"F12", "\x1b[24~", " 0 134"},
      {"Delete", "\x1b[3~", " 0 83"},
      {"Esc alone", "\x1b", " 27"},
      {"an unknown sequence and a letter", "\x1b[99~y", " 121"},
      {"Ctrl-Z is a key", "\x1a", " 26"},
  };
  // Row 3 grows with each key: "Keys: 13" after Enter, then "Keys: 13 0 72" after Up. Waiting for
  // the row before typing on also keeps the lone Esc apart from the Esc that starts the next case,
  // which could otherwise be read as one sequence.
  std::string expected = "Keys:";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    session.Type(c.typed);
    expected += c.values;
    ASSERT_TRUE(session.WaitForRow(3, expected)) << session.Row(3);
  }
  session.Type("q");
  EXPECT_EQ(session.WaitExit(), 0);
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
  // The screen stays as the program left it: no alternate screen, no colours.
  EXPECT_EQ(session.Row(1), "Probe ready");
  // The raw output is searched, since the rendered rows would not show these sequences. ESC [ ?
  // starts the private mode switches, and the pattern below matches colour settings such as
  // ESC[1;31m.
  EXPECT_EQ(session.Output().find("\x1b[?"), std::string::npos);
  EXPECT_FALSE(std::regex_search(session.Output(), std::regex("\x1b\\[[0-9;]*m")));
}

TEST(TerminalConsole, BreakCheckOffMakesCtrlCAndCtrlBackslashKeys) {
  TerminalSession session(Probe({"keys", "--break-off"}));
  ASSERT_TRUE(session.WaitForRow(3, "Keys:"));
  // With ISIG off the terminal raises no SIGINT or SIGQUIT for these keys but passes on their
  // bytes, 3 and 28.
  EXPECT_EQ(session.TerminalAttributes().c_lflag & ISIG, 0u);
  session.Type("\x03\x1c");
  EXPECT_TRUE(session.WaitForRow(3, "Keys: 3 28")) << session.Row(3);
  EXPECT_TRUE(session.running());
  session.Type("q");
  EXPECT_EQ(session.WaitExit(), 0);
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
}

TEST(TerminalConsole, EveryWayOutPutsTheTerminalBack) {
  // The expected status is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGQUIT 3
  // gives 131, SIGTERM 15 gives 143 and SIGHUP 1 gives 129. The crash row has neither a key nor a
  // signal, because that mode ends by itself.
  const struct {
    const char* name;
    const char* mode;
    const char* typed;  // or else the signal is sent
    int signal_number;
    int status;
  } kCases[] = {
      {"Ctrl-C with the break check on", "keys", "\x03", 0, 130},
      {"Ctrl-backslash", "keys", "\x1c", 0, 131},
      {"SIGTERM while a key is awaited", "keys", nullptr, SIGTERM, 143},
      {"SIGHUP", "keys", nullptr, SIGHUP, 129},
      {"a crash", "crash", nullptr, 0, 128 + SIGABRT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TerminalSession session(Probe({c.mode}));
    // The prompt shows that the program has reached its wait for a key before it is interrupted.
    // The crash mode may be gone without a prompt, so its end must stop the wait too.
    ASSERT_TRUE(session.WaitFor([&] { return session.Row(3) == "Keys:" || !session.running(); }));
    if (c.typed != nullptr) session.Type(c.typed);
    if (c.signal_number != 0) session.Kill(c.signal_number);
    EXPECT_EQ(session.WaitExit(), c.status);
    EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
  }
}

TEST(TerminalConsole, ACrashRemovesWhatTheRunMadeAndPutsTheTerminalBack) {
  // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
  char pattern[] = "/tmp/kavro-crash-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // Inside the folder just made, so nothing can have had this name before the run, and whatever
  // stat finds there later was left by the probe.
  const std::string folder = std::string(pattern) + "/kavro-upgrade.run";
  TerminalSession session(Probe({"crash", folder}));
  EXPECT_EQ(session.WaitExit(), 128 + SIGABRT);
  EXPECT_TRUE(session.WaitForRow(1, "Crashing"));
  EXPECT_EQ(session.Row(2), "") << "a frame cut off by the crash";
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
  struct stat left;
  EXPECT_NE(stat(folder.c_str(), &left), 0) << folder << " was left behind";
  rmdir(pattern);
}

TEST(TerminalConsole, OutsideTextCannotControlTheTerminal) {
  TerminalSession session(Probe({"outside"}));
  EXPECT_EQ(session.WaitExit(), 0);
  EXPECT_EQ(session.Screen(), "^[[2J^[]0;title^G tab^Ihere ?^?");
}

TEST(TerminalConsole, EndedInputEndsTheRunWithOneLine) {
  for (const char* input : {"", "a\nb"}) {
    SCOPED_TRACE(input);
    SessionOptions options = Probe({"keys"});
    options.standard_input = input;
    // Kept off the screen, so that the message can be compared as a whole and row 3 holds the keys
    // alone.
    options.separate_standard_error = true;
    TerminalSession session(options);
    EXPECT_EQ(session.WaitExit(), 107);
    EXPECT_EQ(session.StandardError(),
              "kavro-upgrade: the keyboard input ended before the question was answered "
              "(I/O failure 107)\n");
    // The keys before the end still count: a is 97, the newline arrives as Enter, 13, and b is 98.
    // For the empty input *input is the closing zero, so nothing is added.
    EXPECT_EQ(session.Row(3), std::string("Keys:") + (*input ? " 97 13 98" : ""));
  }
}

// A wait that watches the keyboard must stop watching it at the end of its
// input, which then always reads as ready: the wait would never sleep.
TEST(TerminalConsole, TheKeyboardIsWatchedUntilItsInputEnds) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  // The console reads descriptor 0, so a pipe takes its place there, and this copy brings the real
  // input back at the end.
  const int saved_input = dup(STDIN_FILENO);
  ASSERT_GE(saved_input, 0);
  ASSERT_EQ(dup2(keys[0], STDIN_FILENO), STDIN_FILENO);
  close(keys[0]);
  {
    // Declared before the console, which holds on to it, and so destroyed after it. The block ends
    // both before standard input is put back.
    ExitChain exits;
    TerminalConsole console(exits);
    EXPECT_EQ(console.KeyWake().fd, STDIN_FILENO);
    EXPECT_FALSE(console.KeyWake().ready);
    // Both bytes are in the pipe before the first look, which takes them together. The b then
    // waits inside the console where poll can't see it, so KeyWake has to report it through ready.
    ASSERT_EQ(write(keys[1], "ab", 2), 2);
    ASSERT_TRUE(console.KeyWaiting());
    EXPECT_EQ(console.ReadKey(), 'a');
    EXPECT_TRUE(console.KeyWake().ready) << "the b read with the a waits";
    EXPECT_EQ(console.ReadKey(), 'b');
    EXPECT_FALSE(console.KeyWake().ready);
    // The keyboard is read once a wake-up: a key that comes while the
    // program does not sleep is seen at its next wake-up, in its turn.
    ASSERT_EQ(write(keys[1], "cd", 2), 2);
    EXPECT_FALSE(console.KeyWaiting()) << "looked again without a wake-up";
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    // The deadline is one second from now in nanoseconds, and the result is the number of ready
    // descriptors. This wait is the wake-up that lets the next KeyWaiting read the pipe again.
    EXPECT_EQ(WaitReady(&in, 1, MonotonicNs() + 1000000000), 1);
    ASSERT_TRUE(console.KeyWaiting());
    EXPECT_EQ(console.ReadKey(), 'c');
    ASSERT_TRUE(console.KeyWaiting());
    EXPECT_EQ(console.ReadKey(), 'd');
    // This was the only write end, so the pipe is now at its end and polls as ready for good.
    close(keys[1]);
    // The wait of a transfer wakes for the input's end, and the next look
    // sees it.
    EXPECT_EQ(WaitReady(&in, 1, MonotonicNs() + 1000000000), 1);
    EXPECT_FALSE(console.KeyWaiting());
    // poll skips a negative descriptor, so a wait built from this value can sleep again.
    EXPECT_EQ(console.KeyWake().fd, -1);
    EXPECT_FALSE(console.KeyWake().ready);
  }
  dup2(saved_input, STDIN_FILENO);
  close(saved_input);
}

TEST(TerminalConsole, AsALogShowsPlainLinesAndNoProgressFlood) {
  SessionOptions options = Probe({"progress"});
  options.capture_standard_output = true;
  TerminalSession session(options);
  ASSERT_EQ(session.WaitExit(), 0);
  const std::string& log = session.StandardOutput();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  std::vector<std::string> lines = Lines(log);
  // 6515 redraws of the counts and 40 of the copy line.
  EXPECT_LT(lines.size(), 650u) << log;
  // Whole lines are compared, so the last state of each count must appear although most states
  // before it are dropped.
  for (const char* shown : {"Copying", "Processing byte 390870 OF 390870", "Ascii   Started",
                            "Bytes transferred: 390870", "Bytes remaining: 0", "Ascii   ended"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << shown;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Done");
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
}

TEST(TerminalConsole, AsALogShowsThePromptBeforeTheKeyIsAwaited) {
  SessionOptions options = Probe({"keys"});
  options.capture_standard_output = true;
  TerminalSession session(options);
  // No key has been typed yet, so this can only come true if the prompt is written out before the
  // program blocks on the keyboard.
  ASSERT_TRUE(session.WaitFor([&] { return session.StandardOutput() == "Probe ready\nKeys:\n"; }))
      << session.StandardOutput();
  session.Type("y");
  // A log can't redraw a row, so each key adds the whole row again as a new line.
  ASSERT_TRUE(session.WaitFor([&] { return session.StandardOutput().ends_with("Keys: 121\n"); }))
      << session.StandardOutput();
  session.Type("q");
  EXPECT_EQ(session.WaitExit(), 0);
  EXPECT_EQ(session.StandardOutput(), "Probe ready\nKeys:\nKeys: 121\nKeys: 121 113\n");
  EXPECT_EQ(session.Output(), "");  // nothing reached the terminal itself
}

TEST(TerminalConsole, AClosedOutputEndsTheRun) {
  SessionOptions options = Probe({"keys"});
  options.capture_standard_output = true;
  options.separate_standard_error = true;
  TerminalSession session(options);
  session.CloseStandardOutput();
  // Typed once the keyboard is raw, so the key is not held for a whole line
  // (unless the first write has already failed).
  ASSERT_TRUE(session.WaitFor(
      [&] { return !session.running() || (session.TerminalAttributes().c_lflag & ICANON) == 0; }));
  session.Type("x");
  // A status of 106 also shows that SIGPIPE did not kill the program: that would give 128 + 13 =
  // 141.
  EXPECT_EQ(session.WaitExit(), 106);
  EXPECT_EQ(session.StandardError(),
            "kavro-upgrade: write(standard output): Broken pipe (I/O failure 106)\n");
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
}

TEST(TerminalSession, GivesUpAtTheDeadlineAndReportsAProgramThatCannotRun) {
  {
    TerminalSession session(Probe({"keys"}));
    EXPECT_FALSE(session.WaitForText("never shown", std::chrono::milliseconds(200)));
    EXPECT_FALSE(session.WaitExit(std::chrono::milliseconds(200)).has_value());
  }  // still running: killed here
  // Declared outside the macro's block so that it can be checked after the session is gone. The
  // macro wants exactly one nonfatal failure, with "cannot run" in its text.
  std::optional<int> status;
  EXPECT_NONFATAL_FAILURE(
      {
        SessionOptions options;
        options.argv = {BuiltProgram("no-such-program")};
        TerminalSession session(options);
        status = session.WaitExit();
      },
      "cannot run");
  // 127 is the status a shell gives for a command it can't find.
  EXPECT_EQ(status, 127);
}

}  // namespace
}  // namespace kavro
