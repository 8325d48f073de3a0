// The modem port: opening it with its set-up, changing its rate, and the one
// send-and-collect loop that every dialogue with the modem runs.
#ifndef KAVRO_MODEM_MODEM_PORT_H_
#define KAVRO_MODEM_MODEM_PORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "modem/response_reader.h"
#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"
#include "run/upgrade.h"
#include "status/status.h"

namespace kavro {

/// The services of a dialogue with the modem: the serial layer its port is
/// opened through, the clock of its waits, the screen that stands while an
/// answer is awaited, and the exit chain that a signal or a lost line ends
/// the run through.
struct ModemServices {
  Console& console;
  SerialLayer& serial;
  Clock& clock;
  ExitChain& exits;
};

/// Opens the COM port of PortDigit into the ModemPort at |rate| (8 data bits,
/// no parity, 1 stop bit), then sets it up: RTS/CTS flow control (modem held
/// from 1800 waiting bytes, let go below 200), DTR and RTS raised, input
/// flushed. Returns only with the port open and set up; when the port cannot
/// be opened the run ends with outcome 13, before any set-up.
void OpenModemPort(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade, uint32_t rate);

/// As OpenModemPort, but a port that another program has (kSerialBusy) is
/// left alone: false, with the ModemPort clear and the layer's
/// LastOpenFailure naming the holder. Every other failure ends the run
/// with outcome 13 as there.
bool OpenModemPortUnlessBusy(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade,
                             uint32_t rate);

/// Closes the ModemPort (DTR and RTS drop until the open raises them again)
/// and opens it anew at |rate| as OpenModemPort does, outcome 13 included.
/// The port's device stays claimed throughout: no other program can take
/// it in between.
void ReopenModemPort(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade, uint32_t rate);

/// What one wait for the modem's answer is told by its caller.
struct ResponseWait {
  /// FlushInput before the command goes out, so that nothing the modem sent
  /// earlier can count.
  bool flush = false;
  /// Sent followed by a carriage return; empty: nothing is sent.
  std::string_view command;
  /// The awaited text: an exact, case-sensitive substring of the buffer.
  std::string_view pattern;
  /// The wait's length in whole seconds (SecondsToTicks).
  uint32_t seconds = 0;
  /// Empty the buffer before collecting; when false the wait adds to what
  /// earlier waits collected.
  bool empty_buffer = true;

  /// Runs on every pass, before the pattern test: may change the buffer (the
  /// identification drops the modem's echo this way).
  std::function<void(ResponseReader& reader)> buffer_test;
  /// A further answer that also counts as found, tested on every pass.
  std::function<bool(std::string_view buffer)> also_found;

  /// A line that is gone (the device hung up, failed or vanished) ends the
  /// run at once with this outcome...
  int line_lost_outcome = kOutcomeComError;
  /// ...unless it only means that no modem answers on this port: the wait
  /// then ends as unanswered.
  bool line_lost_is_no_answer = false;
};

/// Sends the command on |port|, then collects the modem's characters into
/// |reader|, one waiting character a pass, until the pattern (or also_found)
/// is seen or the reader's timer, armed for the wait, has run out. Returns
/// true when the answer was seen. Characters that come after the answer stay
/// waiting in the port for a later flush or wait. Sleeps in the port until a
/// character comes, never past the timer's end; a termination signal ends the
/// run at once, and a lost line as the wait's line_lost fields say. |port|
/// must be open.
bool AwaitResponse(ModemServices& modem, SerialPort& port, ResponseReader& reader,
                   const ResponseWait& wait);

}  // namespace kavro

#endif  // KAVRO_MODEM_MODEM_PORT_H_
