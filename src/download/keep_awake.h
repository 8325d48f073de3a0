// The machine must stay awake while the modem takes its firmware: a suspend
// or a shutdown in the middle leaves the modem without working code.
#ifndef KAVRO_DOWNLOAD_KEEP_AWAKE_H_
#define KAVRO_DOWNLOAD_KEEP_AWAKE_H_

#include <string>

#include "platform/console/console.h"
#include "platform/serial/com_port_number.h"
#include "platform/system/system_holds.h"

namespace kavro {

/// The reason logind shows for the run's inhibitor: the modem that
/// |description| (the package's) names and its |port|, with the port's
/// device as |holds| knows it.
std::string KeepAwakeReason(SystemHolds* holds, const std::string& description, ComPortNumber port);

/// From the command that puts the modem in its download mode: holds off
/// sleep, shutdown, idle and the lid switch (SystemHolds::KeptAwake), the
/// screen flushed first. Where the machine has no logind, the trace says so
/// and the upload goes on. Nothing without |holds|.
void KeepMachineAwake(SystemHolds* holds, Console& console, const std::string& description,
                      ComPortNumber port);

/// Once the modem has been checked after its restart, or the run ends: the
/// machine may sleep again.
void LetMachineSleep(SystemHolds* holds, Console& console);

}  // namespace kavro

#endif  // KAVRO_DOWNLOAD_KEEP_AWAKE_H_
