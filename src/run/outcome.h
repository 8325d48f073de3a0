// The outcome codes that end a run; each is also the exit status.
#ifndef KAVRO_RUN_OUTCOME_H_
#define KAVRO_RUN_OUTCOME_H_

namespace kavro {

enum Outcome : int {
  kOutcomeSuccess = 0,
  kOutcomeFirmwareChecksum = 1,   // "Checksum fail in firmware."
  kOutcomeRefused = 2,            // the user answered N to a proceed question
  kOutcomeNoModem = 3,            // "There was not found a modem."
  kOutcomeModemMismatch = 4,      // "The modem does not match this upgrade."
  kOutcomeNotSelected = 5,        // "There was not selected any firmware."
  kOutcomeAlreadyUpgraded = 6,    // "The Modem is already upgraded."
  kOutcomeTempRead = 7,           // "Error reading temp file."
  kOutcomeUploadFailed = 8,       // "Upload failed. Turn off Modem and try again."
  kOutcomeRestartFailed = 9,      // "Modem failed to restart. Turn off Modem and try again."
  kOutcomeTempCreate = 10,        // "Error creating temp file. Disk write protected ?."
  kOutcomeModemChecksum = 11,     // "Checksum fail in Modem. Turn off Modem and try again."
  kOutcomeComPortFail = 12,       // "Com port fail."
  kOutcomeComError = 13,          // "Unexpected error on COM" and the port's digit
};

// The transfer to the modem could not be set up after the modem had entered
// its download mode. Its own line on the screen says why; the number lies
// outside the outcome table, so the exit routine adds no message.
inline constexpr int kStatusProtocolFailure = 109;

}  // namespace kavro

#endif  // KAVRO_RUN_OUTCOME_H_
