// Every status that kavro-upgrade, its --package-info and kavro-pack end
// with, in one table: the number, the stable name that scripts read, the
// words the run writes on the screen and the words of the report. It stands
// below every other room and includes none of them: the platform's exit chain
// and console end runs with its I/O failures, as the phases end them with
// their outcomes.
#ifndef KAVRO_STATUS_STATUS_H_
#define KAVRO_STATUS_STATUS_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace kavro {

/// Which program, or which job of it, ends with a status. A number means
/// one thing within each: 1 is a damaged firmware for the upgrade and for
/// --package-info alike, but a failed packing for kavro-pack.
enum StatusScope : unsigned {
  kScopeUpgrade = 1,      // a run of kavro-upgrade, and its --help, --version, --list-ports
  kScopePackageInfo = 2,  // kavro-upgrade --package-info
  kScopePack = 4,         // kavro-pack
};

/// One row of the table. Converts to its number, the exit status, so that
/// a row stands wherever a status does (Terminate, a switch, a comparison).
struct Status {
  int number = 0;
  /// Stable for scripts, in the report's "status_name": "already_upgraded".
  const char* name = "";
  /// The line the run writes at its end, as the user reads it; empty where
  /// it writes none. Status 13's takes the port's digit behind it.
  const char* screen = "";
  /// What the status means, in a short sentence: the report's words where
  /// the screen has none, and the documentation's first words.
  const char* report = "";
  unsigned scopes = kScopeUpgrade;  // StatusScope bits
  /// An I/O failure: the run ends with one line on standard error that says
  /// what failed (the call, the file, the reason), and the report says it.
  bool io_failure = false;
  /// The row stands for every 128 + n, a run ended by signal n (1 to 64),
  /// and not for its own number.
  bool per_signal = false;

  constexpr operator int() const { return number; }
  /// The words of the report: the screen words, or |report|.
  std::string_view ReportWords() const { return *screen != '\0' ? screen : report; }
};

/// Shows "6 (already_upgraded)", for test failures and logs.
std::ostream& operator<<(std::ostream& out, const Status& status);

/// True when a run that ended with |status| failed: it is none of success
/// (0), the user's no to a proceed question (2) or to the upload (5), and a
/// modem that has the firmware already (6).
bool RunFailed(int status);

// Each kind of status takes one prefix: kOutcome for the ends of a run, kIo
// for the I/O failures, kPackageInfo for --package-info's verdicts and kPack
// for kavro-pack's.

// --- The outcomes of a run, 0 to 13, most of them with screen words. ---
inline constexpr Status kOutcomeSuccess{
    .number = 0, .name = "success", .report = "Firmware upload to Modem completed succesfully"};
inline constexpr Status kOutcomeFirmwareChecksum{
    .number = 1, .name = "firmware_checksum", .screen = "Checksum fail in firmware."};
inline constexpr Status kOutcomeRefused{
    .number = 2, .name = "refused", .report = "The user answered N to a proceed question."};
inline constexpr Status kOutcomeNoModem{
    .number = 3, .name = "no_modem", .screen = "There was not found a modem."};
inline constexpr Status kOutcomeModemMismatch{
    .number = 4, .name = "modem_mismatch", .screen = "The modem does not match this upgrade."};
inline constexpr Status kOutcomeNotSelected{
    .number = 5, .name = "not_selected", .screen = "There was not selected any firmware."};
inline constexpr Status kOutcomeAlreadyUpgraded{
    .number = 6, .name = "already_upgraded", .screen = "The Modem is already upgraded."};
inline constexpr Status kOutcomeTempRead{
    .number = 7, .name = "temp_read_failed", .screen = "Error reading temp file."};
inline constexpr Status kOutcomeUploadFailed{
    .number = 8, .name = "upload_failed", .screen = "Upload failed. Turn off Modem and try again."};
inline constexpr Status kOutcomeRestartFailed{
    .number = 9,
    .name = "restart_failed",
    .screen = "Modem failed to restart. Turn off Modem and try again."};
inline constexpr Status kOutcomeTempCreate{
    .number = 10,
    .name = "temp_create_failed",
    .screen = "Error creating temp file. Disk write protected ?."};
inline constexpr Status kOutcomeModemChecksum{
    .number = 11,
    .name = "modem_checksum",
    .screen = "Checksum fail in Modem. Turn off Modem and try again."};
inline constexpr Status kOutcomeComPortFail{
    .number = 12, .name = "com_port_fail", .screen = "Com port fail."};
inline constexpr Status kOutcomeComError{
    .number = 13, .name = "com_error", .screen = "Unexpected error on COM"};

/// A command line that cannot be run (sysexits' EX_USAGE); the report
/// carries the error itself.
inline constexpr Status kOutcomeUsage{
    .number = 64, .name = "usage", .report = "The command line cannot be run."};

// --- The I/O failures that the upgrade does not handle itself. ---
/// The program file ends where its executable image ends: a bare program,
/// with no firmware appended. --package-info says so with the same number.
inline constexpr Status kIoNoPackage{
    .number = 100,
    .name = "no_package",
    .report = "No firmware package is appended to the program file.",
    .scopes = kScopeUpgrade | kScopePackageInfo,
    .io_failure = true};
/// A read found the end of a file anywhere else: a cut package header, a
/// program file shorter than its executable image.
inline constexpr Status kIoReadPastEnd{.number = 100,
                                       .name = "read_past_end",
                                       .report = "A read found the end of a file.",
                                       .io_failure = true};
inline constexpr Status kIoOpenFailed{.number = 101,
                                      .name = "open_failed",
                                      .report = "A file could not be opened.",
                                      .scopes = kScopeUpgrade | kScopePackageInfo,
                                      .io_failure = true};
inline constexpr Status kIoReadFailed{.number = 102,
                                      .name = "read_failed",
                                      .report = "A read reported an error.",
                                      .scopes = kScopeUpgrade | kScopePackageInfo,
                                      .io_failure = true};
inline constexpr Status kIoWriteFailed{.number = 103,
                                       .name = "write_failed",
                                       .report = "A write reported an error.",
                                       .scopes = kScopeUpgrade | kScopePackageInfo,
                                       .io_failure = true};
inline constexpr Status kIoSeekFailed{.number = 104,
                                      .name = "seek_failed",
                                      .report = "A file could not be positioned or measured.",
                                      .scopes = kScopeUpgrade | kScopePackageInfo,
                                      .io_failure = true};
inline constexpr Status kIoCloseFailed{.number = 105,
                                       .name = "close_failed",
                                       .report = "A file could not be closed.",
                                       .scopes = kScopeUpgrade | kScopePackageInfo,
                                       .io_failure = true};
inline constexpr Status kIoConsoleFailed{.number = 106,
                                         .name = "screen_failed",
                                         .report = "The screen could not be written or set up.",
                                         .io_failure = true};
inline constexpr Status kIoInputEnded{.number = 107,
                                      .name = "input_ended",
                                      .report = "The keyboard input ended while a key was awaited.",
                                      .io_failure = true};
inline constexpr Status kIoOutOfMemory{
    .number = 108, .name = "out_of_memory", .report = "Memory ran out.", .io_failure = true};

/// The transfer to the modem could not be set up after the modem had
/// entered its download mode. Its own line on the screen says why, so the
/// exit routine adds none.
inline constexpr Status kOutcomeProtocolFailure{
    .number = 109, .name = "protocol_failure", .report = "Failed to initialize protocol."};

/// The package's signature, judged right after its header is read and
/// before any port is opened: a signature beside the package file that does
/// not verify with a trusted key, and none where --require-signature or the
/// machine's policy asks for one. --package-info judges them the same way.
inline constexpr Status kOutcomeSignatureInvalid{
    .number = 110,
    .name = "signature_invalid",
    .report = "The firmware package's signature does not verify.",
    .scopes = kScopeUpgrade | kScopePackageInfo};
inline constexpr Status kOutcomeSignatureMissing{
    .number = 111,
    .name = "signature_missing",
    .report = "The firmware package is unsigned, and a signature is required.",
    .scopes = kScopeUpgrade | kScopePackageInfo};
/// The machine's trust settings cannot be read as meant: a name in the
/// revoked folder that is not exactly a key id, a policy line that is no
/// setting, two trusted keys of one id that differ. Every run stops before
/// any port is opened, signed package or not, until the settings are mended.
inline constexpr Status kOutcomeTrustSettingsInvalid{
    .number = 112,
    .name = "trust_settings_invalid",
    .report = "The machine's signature trust settings are invalid.",
    .scopes = kScopeUpgrade | kScopePackageInfo};

/// An unattended run (--yes, --check) whose package is older than the
/// modem's firmware, by the versions read as numbers: it stops before the
/// download, both versions on the screen above. --allow-older lets it go on.
inline constexpr Status kOutcomeOlderPackage{
    .number = 113,
    .name = "older_package",
    .screen = "The firmware is older than the Modem's. --allow-older uploads it."};
/// After a ROM check that passed, the modem named a version other than the
/// package's: the flash did not take, or the package names another version
/// than its code carries.
inline constexpr Status kOutcomeVersionUnconfirmed{
    .number = 114,
    .name = "version_unconfirmed",
    .screen = "The Modem does not report the new firmware version."};

/// A signal ends the run with 128 plus the signal's number.
inline constexpr Status kOutcomeSignal{.number = 128,
                                       .name = "stopped_by_signal",
                                       .report = "Stopped by a signal.",
                                       .per_signal = true};
inline constexpr int kSignalStatusBase = kOutcomeSignal.number;

// --- --package-info's verdicts, beside the I/O failures it shares. ---
inline constexpr Status kPackageInfoSound{.number = 0,
                                          .name = "package_sound",
                                          .report = "The firmware package is sound.",
                                          .scopes = kScopePackageInfo};
inline constexpr Status kPackageInfoDamaged{.number = 1,
                                            .name = "package_damaged",
                                            .report = "The firmware package is damaged.",
                                            .scopes = kScopePackageInfo};

// --- kavro-pack. ---
inline constexpr Status kPackSuccess{
    .number = 0,
    .name = "pack_success",
    .report = "The program file was written, and its package is sound.",
    .scopes = kScopePack};
inline constexpr Status kPackFailed{
    .number = 1,
    .name = "pack_failed",
    .report = "Nothing was written, or what was written is not sound.",
    .scopes = kScopePack};
inline constexpr Status kPackUsage{.number = 2,
                                   .name = "pack_usage",
                                   .report = "The command line cannot be run.",
                                   .scopes = kScopePack};

/// Every row, in the order of the documentation: the run's, then
/// --package-info's own, then kavro-pack's.
std::span<const Status* const> AllStatuses();

/// The row for |number| in |scope|: for 129 to 192 the signal row; for a
/// number that two rows share (100 in a run) the first, no_package, as the
/// number alone cannot tell them apart. Null when the scope has no such
/// status (128 itself included).
const Status* FindStatus(int number, StatusScope scope = kScopeUpgrade);

/// The row named |name| ("upgrade_failed"), null when there is none.
const Status* StatusByName(std::string_view name);

/// The status of a run ended by signal |signal_number|.
constexpr int SignalStatus(int signal_number) { return kSignalStatusBase + signal_number; }

/// The screen words of the run's status |status| (Status::screen), empty
/// where it has none (0, 2, 64 and above). Outcome 13's words take the
/// port's digit behind them.
std::string OutcomeMessage(int status, char port_digit);

/// The last line of a run stopped by a signal during the download.
inline constexpr const char kStoppedDownloadLine[] =
    "The modem waits in its download mode: turn off Modem before trying again.";

/// The line standard error ends with after signal |signal_number| stopped
/// the download: the signal, and kStoppedDownloadLine.
std::string StoppedDownloadAdvice(int signal_number);

}  // namespace kavro

#endif  // KAVRO_STATUS_STATUS_H_
