// A PC port whose clock runs 2 or 4 times fast must still give the modem its
// 38400 bit/s line.
#include "modem/speed_probe.h"

#include "modem/modem_port.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr int kTriesPerRate = 3;

// The rates to try on a standard, a 2-times and a 4-times port, and the rate
// that gives a 38400 bit/s line on each.
struct ProbeStep {
  uint32_t probe_rate;
  uint32_t final_rate;
  int factor;
};

constexpr ProbeStep kSteps336[] = {{115200, 38400, 1}, {57600, 19200, 2}, {28800, 9600, 4}};
constexpr ProbeStep kSteps560[] = {{38400, 38400, 1}, {19200, 19200, 2}, {9600, 9600, 4}};

void AnnounceFactor(ModemServices& modem, RunFacts& facts, int factor) {
  facts.port_clock = factor;
  if (factor == 1) return;
  modem.console.Write(factor == 2 ? "2 * speed port found." : "4 * speed port found.");
  modem.console.EndLine();
  // The layer paces what it hands the device by the line's real speed.
  modem.serial.SetLineFactor(factor);
}

}  // namespace

bool ProbeRate(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader, uint32_t rate,
               ProbeModel model) {
  // The reopen flushes the input; the tries themselves never do.
  ReopenModemPort(modem.serial, modem.exits, upgrade, rate);
  ResponseWait wait;
  wait.pattern = "OK";
  if (model == ProbeModel::k336) {
    wait.command = "AT";
    wait.seconds = 2;
    wait.empty_buffer = true;
  } else {
    // All tries at one rate collect into one buffer: an "O" late in one try
    // and a "K" early in the next make an answer.
    wait.command = "at";
    wait.seconds = 1;
    wait.empty_buffer = false;
    reader.Empty();
  }
  bool answered = false;
  for (int tries = 0; tries < kTriesPerRate && !answered; ++tries) {
    answered = AwaitResponse(modem, *upgrade.ModemPort, reader, wait);
  }
  return answered;
}

void SpeedProbe(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader) {
  const std::string& description = upgrade.Package.PackageDescription;
  ProbeModel model;
  if (TextContains(description, "KAVRO vimbra 336 Voice")) {
    model = ProbeModel::k336;
  } else if (TextContains(description, "KAVRO vimbra 560 Voice")) {
    model = ProbeModel::k560;
  } else {
    return;
  }

  const auto& steps = model == ProbeModel::k336 ? kSteps336 : kSteps560;
  for (const ProbeStep& step : steps) {
    if (!ProbeRate(modem, upgrade, reader, step.probe_rate, model)) continue;
    AnnounceFactor(modem, upgrade.Facts, step.factor);
    // The 336 modem was probed at a 115200 line and goes down to 38400; the
    // 560 modem answered at its working line speed and stays as it is.
    if (step.final_rate != step.probe_rate) {
      ReopenModemPort(modem.serial, modem.exits, upgrade, step.final_rate);
    }
    return;
  }
  // No rate brought an answer: the line to the modem does not work.
  modem.exits.Terminate(kOutcomeComPortFail);
}

}  // namespace kavro
