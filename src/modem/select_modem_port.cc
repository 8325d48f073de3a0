// Finds the COM port with the modem without the user having to know it.
#include "modem/select_modem_port.h"

#include <string>

#include "modem/modem_port.h"
#include "platform/console/key_choice.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/tty/serial_devices.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr uint32_t kDiscoveryRate = 9600;
constexpr uint32_t kDiscoverySeconds = 4;
constexpr int kPortQuestionRow = 11;

// The UART base addresses of COM 1 to COM 4, in that order.
constexpr uint16_t kComBaseAddress[kComPortCount] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

}  // namespace

PortCheck LookAtAddress(SerialLayer& serial, uint16_t base_address) {
  for (int i = 0; i < kComPortCount; ++i) {
    if (kComBaseAddress[i] == base_address) return serial.CheckPort(i);
  }
  return PortCheck{};
}

void SelectModemPort(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader) {
  Console& console = modem.console;
  console.DiscardTypeAhead();
  console.WriteLine("1 You can now specify the COM port on which the modem is");
  console.WriteLine("  attached or You can let the program find it automatically.");
  console.WriteLine("  Press \"S\" to specify the COM-port, \"<ENTER>\" to find it automatically.");

  // A port given on the command line answers both questions as its keys
  // would; a run without the keyboard otherwise searches.
  const UpgradeOptions& options = upgrade.Options;
  int key;
  if (options.com != 0) {
    key = 'S';
  } else if (options.yes || options.check) {
    key = '\r';
  } else {
    key = ReadChoiceKey(console, "Ss\r");
  }
  if (key == 's') key = 'S';

  if (key == 'S') {
    console.DiscardTypeAhead();
    console.MoveTo(1, kPortQuestionRow);
    console.Write("Enter COM port nr. (1,2,3,4) ?");
    // The digit is not echoed; the test of the port starts on the next row.
    key = options.com != 0 ? '0' + options.com : ReadChoiceKey(console, "1234");
    console.EndLine();
    upgrade.PortDigit = static_cast<char>(key);
    TestPort(modem, upgrade, reader);
    // A named port that did not answer stays open: ModemFound is clear, so the
    // exit routine passes it over and the serial layer's last step closes it.
  } else {
    ListPorts(console, modem.serial, modem.exits, upgrade);
    for (int i = 0; i < kComPortCount; ++i) {
      if (!upgrade.PortPresent[i] || upgrade.ModemFound) continue;
      // The port tested before did not answer; nothing is open before the first.
      modem.serial.ClosePort(upgrade.ModemPort);
      // Another run may have taken the port since the list was made: it is
      // not tested then, and gets nothing.
      PortCheck check = modem.serial.CheckPort(i);
      if (!check.usable) {
        if (!check.absent_on_purpose) {
          PassOverPort(modem.exits, upgrade.Facts, ComPortNumber::OfIndex(i).number(), check.device,
                       check.reason);
        }
        continue;
      }
      upgrade.PortDigit = ComPortNumber::OfIndex(i).digit();
      TestPort(modem, upgrade, reader, true);
    }
    if (!upgrade.ModemFound) {
      modem.serial.ClosePort(upgrade.ModemPort);
      // A modem may sit on a serial device that no COM port names.
      const std::string hint = DevicesOutsideComHint(modem.serial.ListDevices());
      if (!hint.empty()) modem.exits.AddReport(hint);
    }
  }

  if (!upgrade.ModemFound) modem.exits.Terminate(kOutcomeNoModem);
}

void ListPorts(Console& console, SerialLayer& serial, ExitChain& exits, Upgrade& upgrade) {
  upgrade.PortPresent.fill(false);
  console.Write("Found COM ");
  for (int i = 0; i < kComPortCount; ++i) {
    const ComPortNumber com = ComPortNumber::OfIndex(i);
    PortCheck check = LookAtAddress(serial, kComBaseAddress[i]);
    if (check.usable) {
      console.Write(std::string{com.digit(), ' '});
      upgrade.PortPresent[i] = true;
    } else if (!check.absent_on_purpose) {
      PassOverPort(exits, upgrade.Facts, com.number(), check.device, check.reason);
    }
  }
  console.EndLine();
}

void PassOverPort(ExitChain& exits, RunFacts& facts, int com, const std::string& device,
                  const std::string& reason) {
  facts.passed_over_ports.push_back(PassedOverPort{com, device, reason});
  // The user learns what holds each port and what to change.
  exits.AddReport("kavro-upgrade: the search passed over COM" + std::to_string(com) +
                  (device.empty() ? "" : " (" + device + ")") + ": " + reason);
}

void TestPort(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader, bool searching) {
  Console& console = modem.console;
  const std::string digit(1, upgrade.PortDigit);
  console.WriteLine("Testing COM" + digit);
  if (!searching) {
    OpenModemPort(modem.serial, modem.exits, upgrade, kDiscoveryRate);
  } else if (!OpenModemPortUnlessBusy(modem.serial, modem.exits, upgrade, kDiscoveryRate)) {
    // Another program took the port in the moment since it was looked at.
    const OpenFailure& failure = modem.serial.LastOpenFailure();
    PassOverPort(modem.exits, upgrade.Facts, failure.com, failure.device, failure.reason);
    console.WriteLine("No response on COM" + digit);
    return;
  }

  ResponseWait wait;
  wait.command = "ATZ";
  wait.pattern = "OK";
  wait.seconds = kDiscoverySeconds;
  // No modem has been found yet: a line that goes away is one more port
  // without a modem, and the search goes on.
  wait.line_lost_is_no_answer = true;
  upgrade.ModemFound = AwaitResponse(modem, *upgrade.ModemPort, reader, wait);
  if (upgrade.ModemFound) {
    console.WriteLine("Modem found on COM" + digit);
  } else {
    console.WriteLine("No response on COM" + digit);
  }
}

}  // namespace kavro
