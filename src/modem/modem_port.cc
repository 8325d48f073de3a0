// Every dialogue with the modem goes through the one loop here, so that all
// waits behave alike.
#include "modem/modem_port.h"

#include <string>

#include "platform/text.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr int kFlowHoldAt = 1800;
constexpr int kFlowResumeBelow = 200;

}  // namespace

namespace {

// The set-up that follows every open and reopen.
void SetUpModemPort(SerialPort& port) {
  port.SetHardwareFlow(kFlowHoldAt, kFlowResumeBelow, true, true);
  port.SetDtr(true);
  port.SetRts(true);
  port.FlushInput();
}

}  // namespace

bool OpenModemPortUnlessBusy(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade,
                             uint32_t rate) {
  upgrade.ModemPort = serial.OpenPort(upgrade.RunPort().index(), rate);
  if (upgrade.ModemPort == nullptr && serial.SerialStatus() == kSerialBusy) return false;
  if (upgrade.ModemPort == nullptr || serial.SerialStatus() != kSerialOk) {
    exits.Terminate(kOutcomeComError);
  }
  SetUpModemPort(*upgrade.ModemPort);
  return true;
}

void OpenModemPort(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade, uint32_t rate) {
  if (OpenModemPortUnlessBusy(serial, exits, upgrade, rate)) return;
  // The user chose this port: another program's hold on it ends the run.
  exits.AddReport(serial.LastOpenFailure().Line());
  exits.Terminate(kOutcomeComError);
}

void ReopenModemPort(SerialLayer& serial, ExitChain& exits, Upgrade& upgrade, uint32_t rate) {
  if (upgrade.ModemPort == nullptr) return OpenModemPort(serial, exits, upgrade, rate);
  upgrade.ModemPort = serial.ReopenPort(upgrade.ModemPort, rate);
  if (upgrade.ModemPort == nullptr || serial.SerialStatus() != kSerialOk) {
    exits.Terminate(kOutcomeComError);
  }
  SetUpModemPort(*upgrade.ModemPort);
}

bool AwaitResponse(ModemServices& modem, SerialPort& port, ResponseReader& reader,
                   const ResponseWait& wait) {
  if (wait.flush) port.FlushInput();
  // The screen announces the step before the modem hears of it, and stands
  // while the answer is awaited.
  modem.console.Flush();
  if (!wait.command.empty()) {
    std::string line(wait.command);
    line += '\r';
    port.SendText(line);
  }
  if (wait.empty_buffer) reader.Empty();
  EventTimer& timer = reader.timer();
  ArmTimer(modem.clock, timer, SecondsToTicks(wait.seconds));
  // The port sleeps until a character comes, but never past the timer.
  const int64_t timer_end = TimerEndNs(modem.clock, timer);

  for (;;) {
    modem.exits.CheckSignals();
    if (port.CharWaiting(timer_end)) reader.Take(port.ReadChar());
    if (wait.buffer_test) wait.buffer_test(reader);
    if (TextContains(reader.text(), wait.pattern)) return true;
    if (wait.also_found && wait.also_found(reader.text())) return true;
    // Nothing will come on a line that is gone: waiting out the timer would
    // only turn a lost modem into a wrong verdict.
    if (port.LineLost()) {
      if (wait.line_lost_is_no_answer) return false;
      modem.exits.Terminate(wait.line_lost_outcome);
    }
    if (TimerExpired(modem.clock, timer)) return false;
  }
}

}  // namespace kavro
