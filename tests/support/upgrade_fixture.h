// One end-to-end run of the real programs: firmware generated and packed
// onto the bare kavro-upgrade, simulated modems on pseudo-terminals named as
// COM ports, and the packed utility run in an 80 x 25 terminal in a working
// folder of its own. Everything lives in a fresh temporary folder that goes
// away with the fixture.
#ifndef KAVRO_TESTS_SUPPORT_UPGRADE_FIXTURE_H_
#define KAVRO_TESTS_SUPPORT_UPGRADE_FIXTURE_H_

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "support/modem_sim.h"
#include "support/terminal_session.h"

namespace kavro {

inline constexpr const char kModel560Description[] = "KAVRO vimbra 560 Voice V1.20,";
inline constexpr const char kModel336Description[] = "KAVRO vimbra 336 Voice V1.20,";

/// How a stored firmware file may hold its S-record text.
struct StoredForm {
  bool lower_case = false;       // hex digits in lower case
  std::string line_end = "";     // each line's end in place of the generated one
  bool trailing_blanks = false;  // blanks behind every record
  bool blank_lines = false;      // a blank line after every tenth record
  bool end_of_file = false;      // a closing Ctrl-Z
};

/// |text| (generated S-record lines) as a stored file in |form| has it.
std::string StoredText(std::string_view text, const StoredForm& form);

/// The firmware packed onto the utility.
struct FirmwareShape {
  std::string description = kModel560Description;
  /// The delivered sizes (9344 + 390870 bytes); otherwise small images of
  /// the records below, quick to send at any line pace.
  bool delivered = false;
  int loader_records = 24;
  int flash_records = 180;
  uint64_t seed = 1;
  /// The version the flash code carries, which the simulated modem names
  /// after its restart; empty: none (it then names its --new-version).
  std::string flash_version = {};
  /// Both images as stored files may hold them (the default changes nothing).
  StoredForm stored = {};
};

/// How the utility is run.
struct RunOptions {
  std::vector<std::string> arguments;         // after the program's name, e.g. "/O"
  std::vector<std::string> environment;       // "NAME=value", set after the COM ports
  bool separate_standard_error = true;        // stderr to a pipe, not the screen
  std::optional<std::string> standard_input;  // keys from a pipe, not the keyboard
  bool capture_standard_output = false;       // the console's log mode
  int columns = 80;                           // the terminal's size as told
  int rows = 25;
  /// A command that runs the utility, e.g. {"setpriv", "--reuid=nobody", ...}:
  /// the utility's path and arguments follow it.
  std::vector<std::string> command_prefix;
  /// The program run in place of the packed utility (empty: the packed one),
  /// e.g. the bare build with --package.
  std::string program;
};

/// The texts the utility writes, for the tests to wait on.
inline constexpr std::string_view kProceedQuestion = "Do you wish to proceed ? (Y/N)";
inline constexpr std::string_view kPortQuestion =
    "  Press \"S\" to specify the COM-port, \"<ENTER>\" to find it automatically.";
inline constexpr std::string_view kUploadQuestion = "Do you wish to upload Modem firmware  ? (Y/N)";

/// Every message an outcome can write, as the user reads it (outcome 13's
/// without its digit), for tests that check that none was written: the
/// screen words of the status table.
std::vector<std::string> OutcomeMessages();
inline constexpr std::string_view kSuccessLine = "Firmware upload to Modem completed succesfully";
/// The last line of a run stopped by a signal while the modem is in its
/// download mode.
inline constexpr std::string_view kDownloadModeAdvice =
    "The modem waits in its download mode: turn off Modem before trying again.";

class UpgradeFixture {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kStepTimeout{15000};

  /// Makes the folder, writes the images and packs them with kavro-pack onto
  /// the bare build of the utility. Failures are test failures (check
  /// ready()).
  explicit UpgradeFixture(const FirmwareShape& shape = {});
  ~UpgradeFixture();
  UpgradeFixture(const UpgradeFixture&) = delete;
  UpgradeFixture& operator=(const UpgradeFixture&) = delete;

  bool ready() const { return ready_; }

  /// Starts a simulated modem with |flags| (kavro-modem-sim's options) and
  /// makes it COM |com| (1 to 4). Every COM port not given a modem or a path
  /// is "none".
  ModemSim& AddModem(int com, std::vector<std::string> flags = {});
  /// Names |device| as COM |com|: "none", a path, or "" (no variable: the
  /// system's /dev/ttyS<n>).
  void SetPort(int com, std::string device);
  ModemSim& modem(int com);
  /// The device COM |com| stands for ("none" unless set).
  const std::string& port(int com) const { return ports_[Slot(com)]; }

  /// Starts the packed utility in its working folder with COM 1 to 4 set.
  TerminalSession& Start(const RunOptions& options = {});
  /// |options| with the run's trace (KAVRO_TRACE) written to trace_path().
  RunOptions Traced(RunOptions options = {}) const;
  std::string trace_path() const { return dir_ + "/trace.log"; }
  TerminalSession& session() { return *session_; }

  // Waits, each with a deadline; the failure shows the screen.
  ::testing::AssertionResult WaitForText(std::string_view text, Duration timeout = kStepTimeout);
  ::testing::AssertionResult WaitForRow(int row, std::string_view text,
                                        Duration timeout = kStepTimeout);
  /// Waits until the program has ended; its status, or nothing at the
  /// deadline (the failure shows the screen).
  std::optional<int> WaitExit(Duration timeout = kStepTimeout);
  void Type(std::string_view keys) { session_->Type(keys); }
  std::string Row(int row) { return session_->Row(row); }
  std::string Screen() { return session_->Screen(); }

  /// Answers the two proceed questions with "Y" and the port question with
  /// |port_keys| ("\r": the automatic search; "S3": COM 3 by hand).
  ::testing::AssertionResult PassOpeningQuestions(std::string_view port_keys = "\r");
  /// The above, then "Y" at the upload question.
  ::testing::AssertionResult AcceptUpload(std::string_view port_keys = "\r");

  /// The screens in the order shown, each as it stood just before the screen
  /// was cleared, and the last as it stands now: rows 1 to 25, trailing
  /// blanks removed.
  std::vector<std::vector<std::string>> Screens();

  /// Once the program has ended: no run's folder (kavro-upgrade.XXXXXX) in
  /// the working folder, the terminal's settings as they were before the program started,
  /// and the device of every COM port given a modem free for another program
  /// to open and lock (unless the modem hung up and its device is gone).
  ::testing::AssertionResult LeftNothingBehind();

  /// What the run wrote on standard error, less the note that the package
  /// is unsigned (the fixture signs nothing). A COM port that this fixture
  /// left without a device ("none") is not mentioned there, so a run that
  /// went well writes nothing.
  std::string StandardErrorBesideUnsetPorts();

  /// The names in the working folder, sorted.
  std::vector<std::string> WorkFiles() const;
  const std::string& work_dir() const { return work_dir_; }
  /// The folder of the runs' UUCP lock files (KAVRO_LOCK_DIR), the fixture's
  /// own unless set, so that runs of several fixtures may share one.
  const std::string& lock_dir() const { return lock_dir_; }
  void set_lock_dir(std::string dir) { lock_dir_ = std::move(dir); }
  const std::string& program() const { return program_; }

  /// The images in the package, and the files that hold them.
  const std::string& loader() const { return loader_; }
  const std::string& flash() const { return flash_; }
  std::string loader_path() const { return dir_ + "/loader.srec"; }
  std::string flash_path() const { return dir_ + "/flash.srec"; }
  const std::string& description() const { return description_; }

  /// Stops the modem on COM |com| and gives its summary.
  ModemSimSummary StopModem(int com);
  /// The images that modem received (empty when none).
  std::string ReceivedLoader(int com) const;
  std::string ReceivedFlash(int com) const;
  /// The modem on COM |com| holds both images byte for byte.
  ::testing::AssertionResult ModemGotBothImages(int com = 1) const;
  /// Once the program has ended with |status|: the whole upgrade arrived at
  /// the modem on COM 1, which passed its ROM check, and the run's temporary
  /// files are gone. Stops that modem and gives its summary.
  ModemSimSummary ExpectCompleteUpload(std::optional<int> status);
  /// The line rates the modem saw set, in order (a PC port's factor
  /// included), and the one in force when |command| first came.
  std::vector<uint32_t> LineRates(int com) const;
  std::optional<uint32_t> LineRateAt(int com, std::string_view command) const;
  /// Whether anything has opened the device of the modem on COM |com| since
  /// it started.
  bool Opened(int com);

 private:
  static size_t Slot(int com);

  bool ready_ = false;
  std::string dir_;
  std::string work_dir_;
  std::string lock_dir_;
  std::string program_;
  std::string description_;
  std::string loader_;
  std::string flash_;
  std::array<std::string, kComPortCount> ports_ = {"none", "none", "none", "none"};
  std::array<std::unique_ptr<ModemSim>, kComPortCount> modems_;
  std::array<int, kComPortCount> open_watches_ = {-1, -1, -1, -1};
  std::array<bool, kComPortCount> opened_ = {};
  std::unique_ptr<TerminalSession> session_;
};

/// Another program can open |device| and take an exclusive lock on it.
::testing::AssertionResult DeviceIsFree(const std::string& device);

/// The file |path| whole; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, std::string_view bytes);

/// The lines of |text| that hold |part|, in order, without their line ends.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

/// This process's environment with |environment| ("NAME=value") put in:
/// each entry replaces the variable of its name.
std::vector<std::string> ProcessEnvironment(const std::vector<std::string>& environment);

/// Runs |argv| to its end in |directory| (empty: this one), with
/// |environment| ("NAME=value") added to this process's, standard input
/// empty and standard output and error in |output|. Gives its exit status
/// (-1 when it could not be started or was killed).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::string& directory = {}, const std::vector<std::string>& environment = {});

/// An S-record text with every doubled CR before a line feed made single, as
/// a plain S-record reader wants it.
std::string SingleCarriageReturns(std::string_view text);

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_UPGRADE_FIXTURE_H_
