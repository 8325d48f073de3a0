// The machine must stay awake while the modem takes its firmware: a suspend
// or a shutdown in the middle leaves the modem without working code.
#ifndef KAVRO_DOWNLOAD_KEEP_AWAKE_H_
#define KAVRO_DOWNLOAD_KEEP_AWAKE_H_

#include <string>

#include "run/upgrade.h"

namespace kavro {

/// The reason logind shows for the run's inhibitor: the modem and its port.
std::string KeepAwakeReason(const Upgrade& upgrade);

/// From the command that puts the modem in its download mode: holds off
/// sleep, shutdown, idle and the lid switch (SystemHolds::KeptAwake). Where the
/// machine has no logind, the trace says so and the upload goes on.
void KeepMachineAwake(Upgrade& upgrade);

/// Once the modem has been checked after its restart, or the run ends: the
/// machine may sleep again.
void LetMachineSleep(Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_DOWNLOAD_KEEP_AWAKE_H_
