// The services of the platform that a whole run calls, made ready before it
// starts. The driver and the exit routine take them all; a phase is handed
// only those it uses.
#ifndef KAVRO_RUN_PLATFORM_H_
#define KAVRO_RUN_PLATFORM_H_

#include "platform/console/console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/system/system_holds.h"
#include "platform/time/clock.h"

namespace kavro {

class TransferLayer;

/// The services of the platform, made ready before the run starts.
struct Platform {
  Console& console;
  ExitChain& exits;
  FileSystem& files;
  SerialLayer& serial;
  Clock& clock;
  TransferLayer& transfers;
  // logind and ModemManager, and what the run holds of them; none where the
  // run asks no system service.
  SystemHolds* holds = nullptr;
};

}  // namespace kavro

#endif  // KAVRO_RUN_PLATFORM_H_
