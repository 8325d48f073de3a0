/*
 * Packs an upgrade program in a temporary folder, runs it in a terminal session against simulated
 * modems, and checks what both sides were left with. The constructor writes the images and packs
 * them; AddModem and SetPort fill a table of ports, which Start hands to the program as
 * environment variables, so ports must be set before it. The wait and question helpers drive that
 * session, while the modems' logs and received files tell the other side of the run. Slots indexed
 * by COM number tie together a port, its simulator and its watch for opens.
 */
#include "support/upgrade_fixture.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kavro-firmware-gen/firmware_gen.h"
#include "platform/serial/com_port_number.h"
#include "status/status.h"

extern char** environ;

namespace kavro {
namespace {

// Screens replays output in an emulator of this size. It has to match the session's 80 x 25, or
// lines would wrap and scroll differently from what the session showed.
constexpr int kRows = 25;
constexpr int kColumns = 80;
constexpr std::string_view kClearScreen = "\x1b[2J";

std::vector<std::string> ScreenRows(VTermScreen* screen) {
  std::vector<std::string> rows;
  for (int row = 1; row <= kRows; ++row) rows.push_back(ScreenRowText(screen, row));
  return rows;
}

std::string ShowScreen(TerminalSession& session) {
  std::string text = "\n--- screen ---\n";
  for (int row = 1; row <= kRows; ++row) {
    text += (row < 10 ? " " : "") + std::to_string(row) + "|" + session.Row(row) + "\n";
  }
  return text;
}

}  // namespace

// Statuses whose screen text is empty are left out, so a search of the screen for these messages
// cannot match on nothing.
std::vector<std::string> OutcomeMessages() {
  std::vector<std::string> messages;
  for (const Status* status : AllStatuses()) {
    if (*status->screen != '\0') messages.push_back(status->screen);
  }
  return messages;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines are cut at the line feed, so a carriage return before it stays at the end of the line
// found.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The flush comes before the test of the stream's state, so that a write error still held back by
// buffering shows in the result.
bool WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Starts from the test's own environment and lets later entries replace earlier ones of the same
// name. The entries passed in must have the form NAME=value, as the name is cut at the '='.
std::vector<std::string> ProcessEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  // No test writes the machine's or the user's history of runs: one that
  // looks at the history turns it on with a folder of its own.
  std::erase_if(variables, [](const std::string& v) { return v.starts_with("KAVRO_HISTORY="); });
  variables.push_back("KAVRO_HISTORY=off");
  for (const std::string& added : environment) {
    // The '=' stays in the name so that "PATH=" does not match "PATH_EXTRA=". An added
    // "KAVRO_HISTORY=/some/folder" removes the "off" entry set above in the same way.
    const std::string name = added.substr(0, added.find('=') + 1);
    std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
    variables.push_back(added);
  }
  return variables;
}

// Runs the program to its end and gives its exit status, or -1 when it could not be started or a
// signal ended it. Output goes to a file rather than a pipe: the program can write any amount
// while nobody reads, and the wait below cannot deadlock on a full pipe.
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::string& directory, const std::vector<std::string>& environment) {
  // The file is unlinked as soon as it is made and lives on through its descriptor, so there is
  // nothing to remove afterwards.
  char pattern[] = "/tmp/kavro-run-XXXXXX";
  int out_fd = ::mkstemp(pattern);
  if (out_fd < 0) return -1;
  ::unlink(pattern);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // envp holds pointers into these strings, so the vector must stay unchanged until the spawn is
  // done.
  std::vector<std::string> variables = ProcessEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input meets the end of file at once instead of waiting on the test's
  // own input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams are duplicates of one descriptor and share its offset, so their writes follow one
  // another and do not overwrite.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, which is why strerror gets
  // this value below.
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (error == 0) {
    int raw = 0;
    // A signal handled in the test can interrupt the wait; without the retry the program's status
    // would be lost.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  } else if (output != nullptr) {
    *output = std::string("posix_spawn(") + args[0] + "): " + std::strerror(error);
  }
  // The program wrote through the same open file, so the offset stands at the end and must go back
  // to the start before reading.
  if (output != nullptr && error == 0) {
    ::lseek(out_fd, 0, SEEK_SET);
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) {
      output->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out_fd);
  return status;
}

// Turns CR CR LF into CR LF, as when a terminal adds its own CR to a program's CR LF. "a\r\r\n"
// becomes "a\r\n"; a longer run of CRs loses one, and a lone CR stays.
std::string SingleCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\r\r\n") == 0) continue;  // the first CR of the pair
    out.push_back(text[i]);
  }
  return out;
}

// Rewrites text line by line in the form a stored file might have. A run of CR and LF characters
// counts as one line end: with line_end "\n", "S1\r\n\r\nS9" becomes "S1\nS9\n". With line_end
// empty the runs are copied as they are, and a last line without an end stays without one.
std::string StoredText(std::string_view text, const StoredForm& form) {
  std::string stored;
  int records = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    size_t next = text.find_first_not_of("\r\n", end);
    if (next == std::string_view::npos) next = text.size();
    std::string line(text.substr(at, end - at));
    if (form.lower_case) {
      // The first character keeps its case, and of the others just the hexadecimal letters change:
      // "S10A" becomes "S10a".
      for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] >= 'A' && line[i] <= 'F') line[i] = static_cast<char>(line[i] - 'A' + 'a');
      }
    }
    stored += line;
    if (form.trailing_blanks) stored += " \t ";
    stored += form.line_end.empty() ? std::string(text.substr(end, next - end)) : form.line_end;
    // An extra line end follows the 10th, 20th, 30th line and so on; lines are counted just when
    // blank lines are asked for.
    if (form.blank_lines && ++records % 10 == 0) {
      stored += form.line_end.empty() ? "\r\n" : form.line_end;
    }
    at = next;
  }
  // 0x1A is Ctrl-Z, the end-of-file mark of DOS text files.
  if (form.end_of_file) stored += '\x1a';
  return stored;
}

// A constructor cannot return a result, so a step that fails records a test failure and returns
// early. ready_ is set at the very end, once the packed program exists.
UpgradeFixture::UpgradeFixture(const FirmwareShape& shape) : description_(shape.description) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << "): " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
  work_dir_ = dir_ + "/work";
  program_ = dir_ + "/kavro-upgrade";
  std::filesystem::create_directory(work_dir_);
  lock_dir_ = dir_ + "/locks";
  std::filesystem::create_directory(lock_dir_);

  namespace fw = firmware;
  // The record counts matter just for the small images; the delivered ones are made from the seed,
  // and the flash code from its version too.
  loader_ = shape.delivered ? fw::DeliveredLoader(shape.seed)
                            : fw::SmallLoader(shape.loader_records, shape.seed);
  flash_ = shape.delivered ? fw::DeliveredFlash(shape.seed, shape.flash_version)
                           : fw::SmallFlash(shape.flash_records, shape.seed, shape.flash_version);
  // The members take the stored form, the very bytes written to disk and packed, so
  // ModemGotBothImages later compares with these and not with the generator's text.
  loader_ = StoredText(loader_, shape.stored);
  flash_ = StoredText(flash_, shape.stored);
  if (!WriteFileBytes(loader_path(), loader_) || !WriteFileBytes(flash_path(), flash_)) {
    ADD_FAILURE() << "cannot write the images in " << dir_;
    return;
  }
  std::string output;
  int status =
      RunProgram({BuiltProgram("kavro-pack"), "--description", description_, "--loader",
                  loader_path(), "--flash", flash_path(), "--output", program_, UpgradeProgram()},
                 &output);
  if (status != 0) {
    ADD_FAILURE() << "kavro-pack ended with " << status << ":\n" << output;
    return;
  }
  ready_ = true;
}

UpgradeFixture::~UpgradeFixture() {
  session_.reset();  // the program goes before its modems
  // A failed test shows what each modem saw and how it ended (a signal, a
  // failed read, a sanitizer's report): a line lost to the modem is the
  // modem's end as often as the program's fault.
  const bool failed = ::testing::Test::HasFailure();
  for (size_t slot = 0; slot < modems_.size(); ++slot) {
    // The log has to be read before the reset below destroys the simulator.
    if (failed && modems_[slot]) {
      std::fprintf(stderr, "--- kavro-modem-sim of COM%zu ---\n%s", slot + 1,
                   modems_[slot]->Log().c_str());
    }
    modems_[slot].reset();
  }
  for (int fd : open_watches_) {
    if (fd >= 0) ::close(fd);
  }
  // dir_ is still empty when mkdtemp failed, and then there is no folder to remove.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Maps COM 1 to 4 onto slots 0 to 3. Another number records a failure and gives slot 0, so the
// caller still indexes within the arrays and goes on with COM 1.
size_t UpgradeFixture::Slot(int com) {
  if (com < 1 || com > 4) {
    ADD_FAILURE() << "no COM " << com;
    return 0;
  }
  return static_cast<size_t>(com - 1);
}

ModemSim& UpgradeFixture::AddModem(int com, std::vector<std::string> flags) {
  size_t slot = Slot(com);
  modems_[slot] = std::make_unique<ModemSim>(std::move(flags));
  ports_[slot] = modems_[slot]->port();
  // The modem's own open of its line came before its link appeared, so from
  // here on every open of the device is someone else's.
  char* device = ::realpath(ports_[slot].c_str(), nullptr);
  // The watch goes on the device behind the link, which realpath resolved. When the link does not
  // resolve, no watch is set and Opened has no events to read.
  if (device != nullptr) {
    // Nonblocking, so that Opened can read until nothing is left without waiting for another
    // event.
    open_watches_[slot] = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (open_watches_[slot] < 0 || ::inotify_add_watch(open_watches_[slot], device, IN_OPEN) < 0) {
      ADD_FAILURE() << "inotify on " << device << ": " << std::strerror(errno);
    }
    std::free(device);
  }
  return *modems_[slot];
}

void UpgradeFixture::SetPort(int com, std::string device) { ports_[Slot(com)] = std::move(device); }

// The slot is dereferenced as it is: AddModem must have been called for this port. SetPort alone
// gives it a device but no simulator.
ModemSim& UpgradeFixture::modem(int com) { return *modems_[Slot(com)]; }

std::string UpgradeFixture::StandardErrorBesideUnsetPorts() {
  // Nor the note that the fixture's package is unsigned.
  std::string kept;
  std::istringstream lines(session_->StandardError());
  for (std::string line; std::getline(lines, line);) {
    // Both parts must match, the prefix at the very start of the line and the phrase somewhere in
    // it, so other notes from the program are kept.
    if (line.rfind("kavro-upgrade: note: ", 0) == 0 &&
        line.find(" is unsigned (no ") != std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// Builds the command line and environment and replaces the current session. The new session is
// constructed before the old one is destroyed, and a reference from an earlier Start is invalid
// afterwards.
TerminalSession& UpgradeFixture::Start(const RunOptions& options) {
  SessionOptions session;
  // A prefix, when given, becomes argv[0] and is what gets run, with the upgrade program as its
  // argument.
  session.argv = options.command_prefix;
  session.argv.push_back(options.program.empty() ? program_ : options.program);
  session.argv.insert(session.argv.end(), options.arguments.begin(), options.arguments.end());
  // A port without a device gets no variable. Slot accepts 1 to 4, so kComPortCount must not
  // exceed 4.
  for (int com = 1; com <= kComPortCount; ++com) {
    const std::string& device = ports_[Slot(com)];
    if (!device.empty())
      session.environment.push_back("KAVRO_COM" + std::to_string(com) + "=" + device);
  }
  // The run's UUCP lock files stay in the fixture: a run killed outright
  // leaves its lock behind, and a later test must not meet it.
  session.environment.push_back("KAVRO_LOCK_DIR=" + lock_dir_);
  // The test's own entries go after the fixture's, the place where ProcessEnvironment lets an
  // entry win over an earlier one of the same name.
  session.environment.insert(session.environment.end(), options.environment.begin(),
                             options.environment.end());
  session.directory = work_dir_;
  session.separate_standard_error = options.separate_standard_error;
  session.capture_standard_output = options.capture_standard_output;
  session.standard_input = options.standard_input;
  session.columns = options.columns;
  session.rows = options.rows;
  session_ = std::make_unique<TerminalSession>(session);
  return *session_;
}

::testing::AssertionResult UpgradeFixture::WaitForText(std::string_view text, Duration timeout) {
  // A bare false would not say what was there instead, so the failure carries the screen and
  // standard error.
  if (session_->WaitForText(text, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no \"" << text << "\" on the screen" << ShowScreen(*session_)
         << "stderr: " << session_->StandardError();
}

::testing::AssertionResult UpgradeFixture::WaitForRow(int row, std::string_view text,
                                                      Duration timeout) {
  if (session_->WaitForRow(row, text, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "row " << row << " never read \"" << text << "\"" << ShowScreen(*session_)
         << "stderr: " << session_->StandardError();
}

// At the deadline this records a failure and still returns nothing, so the test goes on and must
// not read the status unchecked.
std::optional<int> UpgradeFixture::WaitExit(Duration timeout) {
  std::optional<int> status = session_->WaitExit(timeout);
  if (!status) {
    ADD_FAILURE() << "the program still runs" << ShowScreen(*session_)
                  << "stderr: " << session_->StandardError();
  }
  return status;
}

::testing::AssertionResult UpgradeFixture::PassOpeningQuestions(std::string_view port_keys) {
  // The same question is asked twice, on row 14 and then on row 7. Every step waits for its text
  // before typing, and the first one that fails is returned with its own message.
  for (int question = 0; question < 2; ++question) {
    // Each answer clears the screen, so the question on screen is the next one.
    auto shown = WaitForRow(question == 0 ? 14 : 7, kProceedQuestion);
    if (!shown) return shown;
    Type("y");
    if (question == 0) {
      // Seeing the plan's title proves that the first answer was taken and the next screen is
      // being drawn.
      auto plan = WaitForRow(1, "The upgrade procedure will consist of the following steps :");
      if (!plan) return plan;
    }
  }
  auto asked = WaitForRow(3, kPortQuestion);
  if (!asked) return asked;
  Type(port_keys);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult UpgradeFixture::AcceptUpload(std::string_view port_keys) {
  // Answers the opening questions first and passes on their failure, so the result names the step
  // that got stuck.
  auto passed = PassOpeningQuestions(port_keys);
  if (!passed) return passed;
  auto asked = WaitForText(kUploadQuestion);
  if (!asked) return asked;
  Type("Y");
  return ::testing::AssertionSuccess();
}

// Replays the session's output in a second emulator and takes a picture just before each erasure
// and one at the end. Output "A", erase, "B" gives two screens, one showing A and one showing B.
std::vector<std::vector<std::string>> UpgradeFixture::Screens() {
  std::string_view output = session_->Output();
  VTerm* vterm = vterm_new(kRows, kColumns);
  vterm_set_utf8(vterm, 1);
  VTermScreen* screen = vterm_obtain_screen(vterm);
  vterm_screen_reset(screen, 1);
  std::vector<std::vector<std::string>> screens;
  size_t from = 0;
  for (size_t cut = output.find(kClearScreen); cut != std::string_view::npos;
       cut = output.find(kClearScreen, cut + 1)) {
    // Output that begins with an erasure adds no empty screen in front. Two erasures in a row do
    // give a blank one, as the first sequence itself lies between the cuts.
    if (cut > from) {
      vterm_input_write(vterm, output.data() + from, cut - from);
      screens.push_back(ScreenRows(screen));
    }
    // The next piece starts at the erase sequence, not after it, so the emulator clears the old
    // picture before drawing the new one.
    from = cut;
  }
  vterm_input_write(vterm, output.data() + from, output.size() - from);
  screens.push_back(ScreenRows(screen));
  // The screen belongs to the emulator and goes with it; the rows kept are strings of their own.
  vterm_free(vterm);
  return screens;
}

::testing::AssertionResult DeviceIsFree(const std::string& device) {
  // O_NOCTTY keeps the device from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return ::testing::AssertionFailure() << "open(" << device << "): " << std::strerror(errno);
  }
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Saved at once, since the ioctl and the close may overwrite errno before the message is made.
  int error = errno;
  // Root opens a tty kept exclusive all the same; an ordinary user could not.
  int exclusive = 0;
  bool asked = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
  ::close(fd);
  if (!locked) {
    return ::testing::AssertionFailure() << "flock(" << device << "): " << std::strerror(error);
  }
  // When the exclusive flag cannot be read, asked is false and the lock alone decides.
  if (asked && exclusive != 0) {
    return ::testing::AssertionFailure() << device << " was left exclusive (TIOCEXCL)";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult UpgradeFixture::LeftNothingBehind() {
  // The checks below make sense just for an ended program: while it runs, its folder, terminal
  // settings and locks may rightly be in place.
  if (session_ == nullptr || session_->running()) {
    return ::testing::AssertionFailure() << "the program has not ended";
  }
  for (const std::string& name : WorkFiles()) {
    if (name.rfind("kavro-upgrade.", 0) == 0) {
      return ::testing::AssertionFailure()
             << "the run's folder " << name << " was left in " << work_dir_;
    }
  }
  std::string before = session_->InitialTerminalSettings();
  std::string after = session_->TerminalSettings();
  if (before != after) {
    return ::testing::AssertionFailure()
           << "the terminal was left as " << after << ", not as " << before;
  }
  for (size_t slot = 0; slot < modems_.size(); ++slot) {
    if (modems_[slot] == nullptr) continue;
    // A modem that hung up took its line with it: there is nothing to free.
    if (::access(modems_[slot]->port().c_str(), F_OK) != 0) continue;
    // This probe opens the device itself, and the watch set by AddModem sees that too. A test that
    // asks Opened must do so before this check.
    auto free = DeviceIsFree(modems_[slot]->port());
    if (!free) return free << " (COM " << slot + 1 << ")";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> UpgradeFixture::WorkFiles() const {
  std::vector<std::string> names;
  // A folder that cannot be read gives an empty list instead of an exception. Directory order is
  // unspecified, hence the sort.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir_, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The simulator is stopped before its summary is asked for. The object stays in its slot, so
// modem() still gives it afterwards.
ModemSimSummary UpgradeFixture::StopModem(int com) {
  ModemSim& sim = modem(com);
  sim.Stop();
  return sim.Summary();
}

std::string UpgradeFixture::ReceivedLoader(int com) const {
  return ReadFileBytes(modems_[Slot(com)]->loader_path());
}

std::string UpgradeFixture::ReceivedFlash(int com) const {
  return ReadFileBytes(modems_[Slot(com)]->flash_path());
}

::testing::AssertionResult UpgradeFixture::ModemGotBothImages(int com) const {
  // A file that is missing reads as empty and shows up as 0 bytes. Sizes can agree while the bytes
  // differ, so the message says both.
  const std::string loader = ReceivedLoader(com);
  const std::string flash = ReceivedFlash(com);
  if (loader == loader_ && flash == flash_) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the modem on COM" << com << " got " << loader.size() << " bytes of the loader's "
         << loader_.size() << (loader == loader_ ? " (the same)" : " (others)") << " and "
         << flash.size() << " of the flash code's " << flash_.size()
         << (flash == flash_ ? " (the same)" : " (others)");
}

// Looks at COM 1 alone. The images are compared before the modem is stopped, and a missing status
// fails the first check because it does not equal 0. The EXPECT forms let the later checks run
// after an earlier one fails.
ModemSimSummary UpgradeFixture::ExpectCompleteUpload(std::optional<int> status) {
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ModemGotBothImages(1));
  ModemSimSummary summary = StopModem(1);
  EXPECT_THAT(summary.commands, ::testing::Contains("ATI2"));
  EXPECT_THAT(WorkFiles(), ::testing::Not(::testing::Contains("tmp.001")));
  EXPECT_THAT(WorkFiles(), ::testing::Not(::testing::Contains("tmp.002")));
  return summary;
}

// The options are taken by value, so the caller's own copy stays without the trace.
RunOptions UpgradeFixture::Traced(RunOptions options) const {
  options.environment.push_back("KAVRO_TRACE=" + trace_path());
  return options;
}

// Gives the rates in the order logged, repeats included. stoul stops at the first character that
// is not a digit, so text after the number does no harm.
std::vector<uint32_t> UpgradeFixture::LineRates(int com) const {
  std::vector<uint32_t> rates;
  std::istringstream log(modems_[Slot(com)]->Log());
  constexpr std::string_view kLineAt = "kavro-modem-sim: line at ";
  for (std::string line; std::getline(log, line);) {
    if (line.compare(0, kLineAt.size(), kLineAt) == 0) {
      rates.push_back(static_cast<uint32_t>(std::stoul(line.substr(kLineAt.size()))));
    }
  }
  return rates;
}

// Gives the last rate logged before the first occurrence of the command. With "line at 9600",
// "line at 28800" and then "command ATI2", ATI2 gives 28800. Nothing comes back when the command
// is not in the log or no rate precedes it.
std::optional<uint32_t> UpgradeFixture::LineRateAt(int com, std::string_view command) const {
  std::optional<uint32_t> rate;
  std::istringstream log(modems_[Slot(com)]->Log());
  constexpr std::string_view kLineAt = "kavro-modem-sim: line at ";
  const std::string kCommand = "kavro-modem-sim: command " + std::string(command);
  for (std::string line; std::getline(log, line);) {
    if (line.compare(0, kLineAt.size(), kLineAt) == 0) {
      rate = static_cast<uint32_t>(std::stoul(line.substr(kLineAt.size())));
    } else if (line == kCommand) {
      return rate;
    }
  }
  return std::nullopt;
}

// Reading an event removes it from the queue, so the answer is kept in opened_: once true, it
// stays true on later calls.
bool UpgradeFixture::Opened(int com) {
  size_t slot = Slot(com);
  int fd = open_watches_[slot];
  if (fd < 0) return opened_[slot];
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  // The descriptor is nonblocking, so an empty queue ends the loop with an error from read rather
  // than a wait.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_OPEN) opened_[slot] = true;
      // Events differ in length: a name of len bytes may follow the fixed part and has to be
      // stepped over as well.
      p += sizeof(inotify_event) + event->len;
    }
  }
  return opened_[slot];
}

}  // namespace kavro
