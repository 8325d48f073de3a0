// The table itself, and the look-ups that scripts' names and bare numbers
// go through.
#include "status/status.h"

#include <string.h>

#include <ostream>
#include <string>

namespace kavro {

namespace {

// Order matters here: FindStatus returns the first match, so kIoNoPackage has to stand before
// kIoReadPastEnd, which shares its number 100. A row left out of the table is found by neither
// look-up, though its constant still compiles.
constexpr const Status* kTable[] = {
    &kOutcomeSuccess,
    &kOutcomeFirmwareChecksum,
    &kOutcomeRefused,
    &kOutcomeNoModem,
    &kOutcomeModemMismatch,
    &kOutcomeNotSelected,
    &kOutcomeAlreadyUpgraded,
    &kOutcomeTempRead,
    &kOutcomeUploadFailed,
    &kOutcomeRestartFailed,
    &kOutcomeTempCreate,
    &kOutcomeModemChecksum,
    &kOutcomeComPortFail,
    &kOutcomeComError,
    &kOutcomeUsage,
    &kIoNoPackage,
    &kIoReadPastEnd,
    &kIoOpenFailed,
    &kIoReadFailed,
    &kIoWriteFailed,
    &kIoSeekFailed,
    &kIoCloseFailed,
    &kIoConsoleFailed,
    &kIoInputEnded,
    &kIoOutOfMemory,
    &kOutcomeProtocolFailure,
    &kOutcomeSignatureInvalid,
    &kOutcomeSignatureMissing,
    &kOutcomeTrustSettingsInvalid,
    &kOutcomeOlderPackage,
    &kOutcomeVersionUnconfirmed,
    &kOutcomeSignal,
    &kPackageInfoSound,
    &kPackageInfoDamaged,
    &kPackSuccess,
    &kPackFailed,
    &kPackUsage,
};

// The highest signal number Linux has (SIGRTMAX).
constexpr int kLastSignal = 64;

}  // namespace

std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.number << " (" << status.name << ")";
}

// A number without a row, such as 200, counts as failed too.
bool RunFailed(int status) {
  return status != kOutcomeSuccess && status != kOutcomeRefused && status != kOutcomeNotSelected &&
         status != kOutcomeAlreadyUpgraded;
}

std::span<const Status* const> AllStatuses() { return kTable; }

const Status* FindStatus(int number, StatusScope scope) {
  for (const Status* status : kTable) {
    // The scope decides between rows of one number: 1 is kOutcomeFirmwareChecksum in a run, but
    // kPackFailed under kScopePack.
    if ((status->scopes & scope) == 0) continue;
    // Signal 2 ends a run with 130, which lies above 128 and within 192, so the signal row
    // matches; 193 matches nothing.
    const bool match = status->per_signal
                           ? number > status->number && number <= status->number + kLastSignal
                           : number == status->number;
    if (match) return status;
  }
  return nullptr;
}

// The search crosses all scopes, so a name must be unique in the whole table.
const Status* StatusByName(std::string_view name) {
  for (const Status* status : kTable) {
    if (name == status->name) return status;
  }
  return nullptr;
}

std::string OutcomeMessage(int status, char port_digit) {
  const Status* row = FindStatus(status);
  // An unknown number yields an empty message, for which the exit routine writes no line.
  if (row == nullptr) return {};
  std::string message = row->screen;
  // With port_digit '2' the line reads "Unexpected error on COM2".
  if (status == kOutcomeComError) message += port_digit;
  return message;
}

std::string StoppedDownloadAdvice(int signal_number) {
  // Null for a number that is no known signal, hence the fallback below.
  const char* name = sigdescr_np(signal_number);
  return "kavro-upgrade: stopped by signal " + std::to_string(signal_number) + " (" +
         (name != nullptr ? name : "unknown") + ") during the upload. " + kStoppedDownloadLine;
}

}  // namespace kavro
