// The utility under hostile conditions, with the real programs: signals at
// every phase, a port it may not or cannot use, a modem that sends junk, and
// a working folder with planted links, no write permission or no room. Every
// case ends promptly and leaves the terminal, the port and the folder clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/end_to_end.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kPrompt{10};

// ---------------------------------------------------------------------------
// Signals

enum class Phase { kQuestion, kDiscovery, kLoader, kFlashCode, kRestartWait };

bool DuringTheDownload(Phase phase) { return phase >= Phase::kLoader; }

struct SignalCase {
  Phase phase;
  int signal_number;
};

std::string CaseName(const SignalCase& c) {
  static const char* const kPhases[] = {"AtAQuestion", "DuringTheSearch", "DuringTheLoader",
                                        "DuringTheFlashCode", "DuringTheRestartWait"};
  std::string name = kPhases[static_cast<int>(c.phase)];
  switch (c.signal_number) {
    case SIGTERM:
      return name + "Sigterm";
    case SIGHUP:
      return name + "Sighup";
    case SIGQUIT:
      return name + "Sigquit";
    case SIGUSR1:
      return name + "Sigusr1";
    case SIGALRM:
      return name + "Sigalrm";
    default:
      return name + "Sigint";
  }
}

void PrintTo(const SignalCase& c, std::ostream* out) { *out << CaseName(c); }

// The last line of |text| that is not empty.
std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = LinesWith(text, "");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? std::string() : lines.back();
}

// Brings the run to |phase| against a modem that stays there long enough.
void StartAndReach(UpgradeFixture& fx, Phase phase, const RunOptions& options = {}) {
  std::vector<std::string> flags;
  if (phase == Phase::kDiscovery) flags = {"--no-answer"};
  if (phase == Phase::kFlashCode) flags = {"--stop-reading-at", "2000"};
  if (phase == Phase::kRestartWait) flags = {"--no-restart"};
  fx.AddModem(1, flags);
  fx.Start(options);
  switch (phase) {
    case Phase::kQuestion:
      ASSERT_TRUE(fx.WaitForRow(14, kProceedQuestion));
      break;
    case Phase::kDiscovery:
      ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
      ASSERT_TRUE(fx.WaitForRow(5, "Testing COM1"));
      break;
    case Phase::kLoader:
      ASSERT_TRUE(fx.AcceptUpload());
      ASSERT_TRUE(fx.WaitForRow(1, "Uploading flash loader"));
      ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
      break;
    case Phase::kFlashCode:
      ASSERT_TRUE(fx.AcceptUpload());
      ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code"));
      ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
      break;
    case Phase::kRestartWait:
      ASSERT_TRUE(fx.AcceptUpload());
      ASSERT_TRUE(fx.WaitForRow(24, "Waiting for modem to restart"));
      break;
  }
}

// A loader of some 9 KB takes a couple of seconds on the line.
FirmwareShape ShapeFor(Phase phase) {
  FirmwareShape shape;
  if (phase == Phase::kLoader) shape.loader_records = 190;
  return shape;
}

class SignalEndsTheRun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalEndsTheRun, WithItsStatusAndNothingLeftBehind) {
  const SignalCase& c = GetParam();
  UpgradeFixture fx(ShapeFor(c.phase));
  ASSERT_TRUE(fx.ready());
  ASSERT_NO_FATAL_FAILURE(StartAndReach(fx, c.phase));
  fx.session().Kill(c.signal_number);
  std::optional<int> status = fx.WaitExit(kPrompt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + c.signal_number);
  const std::string screen = fx.Screen();
  for (const std::string& message : OutcomeMessages()) EXPECT_THAT(screen, Not(HasSubstr(message)));
  const std::string& errors = fx.session().StandardError();
  if (DuringTheDownload(c.phase)) {
    // The modem is left in its download mode: the last word says so.
    EXPECT_EQ(LastLine(screen), kDownloadModeAdvice) << screen;
    EXPECT_THAT(LastLine(errors), HasSubstr(kDownloadModeAdvice));
    EXPECT_THAT(LastLine(errors),
                HasSubstr("stopped by signal " + std::to_string(c.signal_number)));
  } else {
    EXPECT_THAT(screen, Not(HasSubstr(kDownloadModeAdvice)));
    EXPECT_THAT(errors, Not(HasSubstr(kDownloadModeAdvice)));
  }
  EXPECT_TRUE(fx.LeftNothingBehind());
}

std::vector<SignalCase> AllSignalCases() {
  std::vector<SignalCase> cases;
  // A hang-up ends the run before the download only; see below.
  for (Phase phase : {Phase::kQuestion, Phase::kDiscovery}) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) cases.push_back({phase, signal_number});
  }
  for (Phase phase : {Phase::kLoader, Phase::kFlashCode, Phase::kRestartWait}) {
    for (int signal_number : {SIGTERM, SIGINT}) cases.push_back({phase, signal_number});
  }
  // Every other signal whose default ends a process is handled the same way.
  cases.push_back({Phase::kQuestion, SIGUSR1});
  cases.push_back({Phase::kDiscovery, SIGALRM});
  cases.push_back({Phase::kFlashCode, SIGQUIT});
  cases.push_back({Phase::kLoader, SIGUSR1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SignalEndsTheRun, ::testing::ValuesIn(AllSignalCases()),
                         [](const auto& test) { return CaseName(test.param); });

// The lines on standard error that say the screen was lost.
std::vector<std::string> ScreenLostLines(UpgradeFixture& fx) {
  return LinesWith(fx.session().StandardError(), "the screen is lost");
}

// The console writes a log to a pipe; the keys still come from the terminal.
// Waits until |text| stands in the log |times| times.
::testing::AssertionResult WaitForLog(UpgradeFixture& fx, std::string_view text, int times = 1) {
  auto count = [&] {
    const std::string& log = fx.session().StandardOutput();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  if (fx.session().WaitFor([&] { return count() >= times; }, UpgradeFixture::kStepTimeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "no \"" << text << "\" in the log:\n"
         << fx.session().StandardOutput() << "stderr: " << fx.session().StandardError();
}

// The terminal lost in the middle of the upload, in each way a terminal
// goes: the whole upgrade still arrives and the run ends as it would have
// with its screen.
struct LostTerminalCase {
  const char* name;
  FirmwareShape shape;
  bool log_mode;        // standard output to a pipe, the keys from the terminal
  const char* heading;  // the upload's screen it is lost in; null: the first one
  void (*lose)(TerminalSession& session);
  const char* lost_because;  // in the one line that says the screen is lost; null: not checked
  bool screen_goes_quiet;    // the success line never reaches the screen
  bool terminal_stays;       // the terminal is there to be found as it was
  std::chrono::seconds deadline;
};

void PrintTo(const LostTerminalCase& c, std::ostream* out) { *out << c.name; }

const LostTerminalCase kLostTerminalCases[] = {
    {"HangUpInTheLoader",
     {.loader_records = 190, .flash_records = 400},
     false,
     "Uploading flash loader",
     [](TerminalSession& s) { s.Kill(SIGHUP); },
     "SIGHUP",
     true,
     true,
     std::chrono::seconds(60)},
    {"HangUpInTheFlashCode",
     {.loader_records = 190, .flash_records = 400},
     false,
     "4 Uploading flash code",
     [](TerminalSession& s) { s.Kill(SIGHUP); },
     "SIGHUP",
     true,
     true,
     std::chrono::seconds(60)},
    {"TerminalClosed",
     {.loader_records = 190},
     false,
     nullptr,
     [](TerminalSession& s) { s.CloseTerminal(); },
     "",
     false,
     false,
     std::chrono::seconds(60)},
    // Far more screen output than a pseudo-terminal holds.
    {"TerminalStopsTakingOutput",
     {.flash_records = 500},
     false,
     nullptr,
     [](TerminalSession& s) { s.StopReadingTerminal(); },
     nullptr,
     false,
     false,
     std::chrono::seconds(90)},
    {"OutputPipesReaderEnds",
     {.loader_records = 190},
     true,
     nullptr,
     [](TerminalSession& s) { s.CloseStandardOutput(); },
     "Broken pipe",
     false,
     true,
     std::chrono::seconds(60)},
};

class EndToEndLostTerminal : public ::testing::TestWithParam<LostTerminalCase> {};

TEST_P(EndToEndLostTerminal, LetsTheUploadFinish) {
  const LostTerminalCase& c = GetParam();
  UpgradeFixture fx(c.shape);
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  RunOptions options = fx.Traced();
  options.capture_standard_output = c.log_mode;
  fx.Start(options);
  if (c.log_mode) {
    ASSERT_TRUE(WaitForLog(fx, kProceedQuestion, 1));
    fx.Type("y");
    ASSERT_TRUE(WaitForLog(fx, kProceedQuestion, 2));
    fx.Type("y");
    ASSERT_TRUE(WaitForLog(fx, kPortQuestion));
    fx.Type("\r");
    ASSERT_TRUE(WaitForLog(fx, kUploadQuestion));
    fx.Type("y");
    ASSERT_TRUE(WaitForLog(fx, "Ascii   Started"));
  } else {
    ASSERT_TRUE(fx.AcceptUpload());
    if (c.heading != nullptr) {
      ASSERT_TRUE(fx.WaitForRow(1, c.heading));
    }
    ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
  }
  c.lose(fx.session());
  fx.ExpectCompleteUpload(fx.WaitExit(c.deadline));
  if (c.lost_because != nullptr) {
    const std::vector<std::string> lost = ScreenLostLines(fx);
    ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(lost[0], HasSubstr(c.lost_because));
    EXPECT_THAT(ReadFileBytes(fx.trace_path()), HasSubstr("screen lost"));
  }
  if (c.screen_goes_quiet) {
    EXPECT_THAT(fx.Screen(), Not(HasSubstr(kSuccessLine)));
  }
  if (c.terminal_stays) {
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndLostTerminal, ::testing::ValuesIn(kLostTerminalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// /proc/<pid>/stat: the process's state letter ('T' when stopped).
char ProcessState(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool TerminalIsRaw(TerminalSession& session) {
  return (session.TerminalAttributes().c_lflag & ICANON) == 0;
}

TEST(EndToEndStop, SigtstpPutsTheTerminalBackAndSigcontMakesItRawAgain) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  TerminalSession& session = fx.Start();
  ASSERT_TRUE(fx.WaitForRow(14, kProceedQuestion));
  ASSERT_TRUE(TerminalIsRaw(session));
  const std::string screen = fx.Screen();
  session.Kill(SIGTSTP);
  ASSERT_TRUE(session.WaitFor([&] { return ProcessState(session.pid()) == 'T'; }));
  EXPECT_EQ(session.TerminalSettings(), session.InitialTerminalSettings());
  session.Kill(SIGCONT);
  ASSERT_TRUE(session.WaitFor([&] { return TerminalIsRaw(session); }));
  EXPECT_EQ(fx.Screen(), screen);
  // The question still takes its answer.
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(kPrompt), 2);
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndStop, SigtstpDuringTheUploadIsIgnored) {
  UpgradeFixture fx({.loader_records = 190});
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  TerminalSession& session = fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
  session.Kill(SIGTSTP);
  // A stopped run would never end: the deadline would pass.
  fx.ExpectCompleteUpload(fx.WaitExit(std::chrono::seconds(60)));
  EXPECT_EQ(fx.Row(1), kSuccessLine);
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndKeyboard, KeysTypedBeforeTheUploadQuestionDoNotAnswerIt) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.Start();
  // Enter starts the search; the "y" behind it comes long before the
  // question, and an Up key half-way, too.
  ASSERT_TRUE(fx.PassOpeningQuestions("\ry\x1b[A"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(kPrompt), 5);
  EXPECT_THAT(fx.Screen(), HasSubstr("There was not selected any firmware."));
  EXPECT_THAT(fx.StopModem(1).commands, Not(::testing::Contains("AT**")));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndKeyboard, KeysFromAPipeAreTakenInOrder) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  RunOptions options;
  options.standard_input = "yy\rn";
  fx.Start(options);
  EXPECT_EQ(fx.WaitExit(kPrompt), 5);
  EXPECT_THAT(fx.Screen(), HasSubstr("There was not selected any firmware."));
}

// The part of the output that came after the screen gave way to the log.
std::string AfterTheSwitch(const std::string& output) {
  size_t switched = output.rfind("\x1b[");
  if (switched == std::string::npos) return output;
  size_t end = output.find('\n', switched);
  return end == std::string::npos ? std::string() : output.substr(end + 1);
}

TEST(EndToEndSmallTerminal, TheScreensBecomeAPlainLog) {
  struct Case {
    const char* name;
    int columns, rows;  // at the start
    bool resized;       // to 79 x 25 at the first question
  };
  for (const Case& c :
       {Case{"narrow from the start", 60, 25, false}, Case{"short from the start", 80, 20, false},
        Case{"made narrow at a question", 80, 25, true}}) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1);
    RunOptions options;
    options.columns = c.columns;
    options.rows = c.rows;
    TerminalSession& session = fx.Start(options);
    if (c.resized) {
      ASSERT_TRUE(fx.WaitForRow(14, kProceedQuestion));
      session.Resize(79, 25);
    } else {
      ASSERT_TRUE(session.WaitFor(
          [&] { return session.Output().find(kProceedQuestion) != std::string::npos; }));
      EXPECT_EQ(session.Output().find('\x1b'), std::string::npos) << session.Output();
    }
    fx.Type("y");
    // The plan screen's question, not the first one.
    ASSERT_TRUE(session.WaitFor([&] {
      const std::string log = AfterTheSwitch(session.Output());
      size_t plan = log.find("The upgrade procedure");
      return plan != std::string::npos && log.find(kProceedQuestion, plan) != std::string::npos;
    })) << session.Output();
    fx.Type("n");
    EXPECT_EQ(fx.WaitExit(kPrompt), 2);
    const std::string log = AfterTheSwitch(session.Output());
    EXPECT_THAT(log, HasSubstr("The upgrade procedure will consist of the following steps :\r\n"
                               "1. Identifying the COM port on witch your Modem is attached."));
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    std::vector<std::string> said = LinesWith(session.StandardError(), "plain lines");
    ASSERT_EQ(said.size(), 1u) << session.StandardError();
    EXPECT_THAT(said[0], HasSubstr(c.resized ? "79 columns and 25 rows"
                                             : std::to_string(c.columns) + " columns and " +
                                                   std::to_string(c.rows) + " rows"));
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

// ---------------------------------------------------------------------------
// Running as an ordinary user

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};

// Lets an ordinary user run the packed program and reach the modem's link.
void OpenFolders(UpgradeFixture& fx, mode_t work_mode) {
  std::filesystem::path work = fx.work_dir();
  ASSERT_EQ(chmod(work.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), work_mode), 0);
  ASSERT_EQ(chmod(fx.modem(1).dir().c_str(), 0755), 0);
}

TEST(EndToEndPort, ADeviceTheUserMayNotOpenEndsWithItsDigitAndAHint) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  struct Case {
    const char* name;
    bool folder_closed;  // the folder that holds the modem's link, else the device
    const char* hint;
  };
  // The device is its owner's alone: no group to join would help.
  for (const Case& c : {Case{"the device", false, "only its owner root may read and write"},
                        Case{"a folder on its path", true, "is closed to the user"}}) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1);
    OpenFolders(fx, 0777);
    std::string device = std::filesystem::canonical(fx.port(1)).string();
    if (c.folder_closed) {
      ASSERT_EQ(chmod(fx.modem(1).dir().c_str(), 0700), 0);
    } else {
      ASSERT_EQ(chmod(device.c_str(), 0600), 0);
    }
    RunOptions options;
    options.command_prefix = kAsNobody;
    fx.Start(options);
    // Chosen by hand: a device the search cannot even look at is not listed.
    ASSERT_TRUE(fx.PassOpeningQuestions("S"));
    ASSERT_TRUE(fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?"));
    fx.Type("1");
    ASSERT_TRUE(fx.WaitForRow(13, "Unexpected error on COM1"));
    EXPECT_EQ(fx.WaitExit(kPrompt), 13);
    std::vector<std::string> naming = LinesWith(fx.session().StandardError(), fx.port(1));
    ASSERT_EQ(naming.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(naming[0], HasSubstr("Permission denied"));
    EXPECT_THAT(naming[0], HasSubstr(c.hint));
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

// /proc/<pid>/stat: the CPU time used and the time since the process began,
// in clock ticks.
bool CpuAndAge(pid_t pid, double& cpu_s, double& age_s) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Fields from the state on: utime is the 12th, stime the 13th, starttime the 20th.
  if (values.size() < 20) return false;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  cpu_s = (std::stod(values[11]) + std::stod(values[12])) / hz;
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  age_s = uptime - std::stod(values[19]) / hz;
  return true;
}

TEST(EndToEndPort, ALineThatVanishesEndsTheUploadPromptlyWithoutSpinning) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--hangup-at", "3000"});
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code"));
  // The transfer has ended on the lost line and the display pauses on it.
  ASSERT_TRUE(fx.WaitForRow(23, "Ascii   ended"));
  double cpu_s = 0, age_s = 0;
  ASSERT_TRUE(CpuAndAge(fx.session().pid(), cpu_s, age_s));
  EXPECT_LT(cpu_s, 0.5 * age_s) << "CPU " << cpu_s << " s in " << age_s << " s";
  EXPECT_EQ(fx.WaitExit(kPrompt), 8);
  EXPECT_THAT(fx.Row(24), "Upload failed. Turn off Modem and try again.");
  std::vector<std::string> lost = LinesWith(fx.session().StandardError(), "lost the line");
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0], HasSubstr(fx.port(1)));
  EXPECT_THAT(lost[0], HasSubstr("hung up"));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

// ---------------------------------------------------------------------------
// What the modem sends

TEST(EndToEndModemInput, JunkIsShownAsVisibleTextAndBoundedByTheWaits) {
  const std::string kModemAnswer = "KAVRO vimbra 560 Voice V1.10";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool upload;
    int status;
    int row;
    std::string text;  // what the row shows
  };
  const Case cases[] = {
      {"line noise", {"--garbage"}, false, 4, 8, "?^[#~^?" + kModemAnswer},
      {"NUL bytes and terminal sequences",
       {"--noise", "\\x00\\x1b[2J\\x1b[31m\\x1b]0;owned\\x07\\x9b6n"},
       false,
       4,
       8,
       "^@^[[2J^[[31m^[]0;owned^G?6n" + kModemAnswer},
      // The first 100 characters of the answer hold no "OK", and the flood
      // lasts far beyond the 4 s the search waits.
      {"a flood without line ends",
       {"--pace", "--noise", std::string(9000, 'x')},
       false,
       3,
       6,
       "No response on COM1"},
      {"every byte in a read of its own",
       {"--byte-gap", "15", "--split-ok"},
       true,
       0,
       1,
       std::string(kSuccessLine)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1, c.flags);
    fx.Start();
    if (c.upload) {
      ASSERT_TRUE(fx.AcceptUpload());
    } else {
      ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    }
    std::optional<int> status = fx.WaitExit(std::chrono::seconds(c.upload ? 60 : 15));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(fx.Row(c.row), c.text) << fx.Screen();
    if (!c.upload) {
      // The screen was never cleared or recoloured from the line.
      EXPECT_EQ(fx.Row(1), "1 You can now specify the COM port on which the modem is");
      const std::string& output = fx.session().Output();
      EXPECT_THAT(output, Not(HasSubstr("\x1b[31m")));
      EXPECT_THAT(output, Not(HasSubstr("\x1b]")));
      EXPECT_EQ(output.find('\0'), std::string::npos);
    }
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

// ---------------------------------------------------------------------------
// The working folder

TEST(EndToEndWorkFolder, PlantedNamesAreNeitherFollowedNorTouchedNorSent) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  namespace fs = std::filesystem;
  const fs::path outside = fs::path(fx.work_dir()).parent_path();
  const std::string victim = (outside / "victim").string();
  const std::string absent = (outside / "absent").string();
  ASSERT_TRUE(WriteFileBytes(victim, "keep me"));
  const fs::path work = fx.work_dir();
  fs::create_symlink(victim, work / "tmp.001");
  fs::create_symlink(absent, work / "tmp.002");
  // Names that match the transfer's names only when case is ignored.
  ASSERT_TRUE(WriteFileBytes((work / "TMP.001").string(), "S0030000FC\r\n"));
  fs::create_symlink(victim, work / "TMP.002");
  fx.AddModem(1);
  fx.Start();
  ASSERT_TRUE(fx.AcceptUpload());
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(40)), 0);
  EXPECT_EQ(fx.Row(1), kSuccessLine);
  EXPECT_EQ(ReadFileBytes(victim), "keep me");
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(ReadFileBytes((work / "TMP.001").string()), "S0030000FC\r\n");
  for (const char* link : {"tmp.001", "tmp.002", "TMP.002"}) {
    EXPECT_TRUE(fs::is_symlink(work / link)) << link;
  }
  EXPECT_TRUE(fx.ModemGotBothImages(1));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndWorkFolder, AFolderTheUserMayNotWriteEndsWithOutcome10) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  OpenFolders(fx, 0555);
  std::string device = std::filesystem::canonical(fx.port(1)).string();
  ASSERT_EQ(chmod(device.c_str(), 0666), 0);
  RunOptions options;
  options.command_prefix = kAsNobody;
  fx.Start(options);
  ASSERT_TRUE(fx.AcceptUpload());
  EXPECT_EQ(fx.WaitExit(kPrompt), 10);
  EXPECT_EQ(fx.Row(1), "3 Check data integrity for Modem firmware");
  EXPECT_EQ(fx.Row(2), "Error creating temp file. Disk write protected ?.");
  EXPECT_TRUE(fx.LeftNothingBehind());
  EXPECT_THAT(fx.StopModem(1).commands, Not(::testing::Contains("AT**")));
}

// The working folder is a small file system filled to the last block, mounted
// for the utility alone. The shell reports a run's folder left behind as 99.
bool CanMountPrivately() {
  return geteuid() == 0 &&
         std::system(
             "/usr/bin/unshare -m /bin/sh -c "
             "'mount -t tmpfs -o size=64k kavro-probe /mnt' >/dev/null 2>&1") == 0;
}

TEST(EndToEndWorkFolder, AFullDiskEndsWithOutcome10AndNamesTheFile) {
  if (!CanMountPrivately()) GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  RunOptions options;
  options.command_prefix = {"/usr/bin/unshare",
                            "-m",
                            "/bin/sh",
                            "-c",
                            "mount -t tmpfs -o size=64k kavro-full \"$0\" && cd \"$0\" || exit 98\n"
                            "cat /dev/zero > filler 2>/dev/null\n"
                            "\"$1\"; status=$?\n"
                            "for left in kavro-upgrade.*; do [ -e \"$left\" ] && exit 99; done\n"
                            "exit $status",
                            fx.work_dir()};
  fx.Start(options);
  ASSERT_TRUE(fx.AcceptUpload());
  EXPECT_EQ(fx.WaitExit(kPrompt), 10);
  EXPECT_EQ(fx.Row(1), "3 Check data integrity for Modem firmware");
  EXPECT_THAT(fx.Row(2), EndsWith("Error creating temp file. Disk write protected ?."));
  EXPECT_THAT(fx.session().StandardError(),
              ::testing::ContainsRegex("kavro-upgrade: [a-z]+\\(\\./kavro-upgrade\\.[A-Za-z0-9X]{6}"
                                       ".*: No space left on device"));
  EXPECT_TRUE(fx.LeftNothingBehind());
  EXPECT_THAT(fx.StopModem(1).commands, Not(::testing::Contains("AT**")));
}

}  // namespace
}  // namespace kavro
