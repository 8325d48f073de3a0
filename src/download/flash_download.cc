// The one place where the modem is reprogrammed, so that its order of steps can
// be read at a glance.
#include "download/flash_download.h"

#include <functional>
#include <string>
#include <string_view>

#include "download/keep_awake.h"
#include "download/transfer_screen.h"
#include "modem/modem_port.h"
#include "status/status.h"
#include "transfer/ascii_transfer.h"

namespace kavro {

namespace {

constexpr int kRestartTries = 6;
constexpr uint32_t kRestartPauseMs = 4000;

// One wait for the modem's answer, starting on an empty buffer.
bool AwaitDownloadAnswer(ModemServices& modem, SerialPort& port, ResponseReader& answers,
                         bool flush, std::string_view command, std::string_view pattern,
                         uint32_t seconds, int line_lost_outcome) {
  ResponseWait wait;
  wait.flush = flush;
  wait.command = command;
  wait.pattern = pattern;
  wait.seconds = seconds;
  wait.empty_buffer = true;
  wait.line_lost_outcome = line_lost_outcome;
  return AwaitResponse(modem, port, answers, wait);
}

// The file the extraction holds open, or else the one of that name opened
// now and held from here on; false when there is neither.
bool TempFileOpens(FileSystem& files, const std::string& path, std::unique_ptr<File>& held) {
  if (held != nullptr) return held->Size().ok();
  if (path.empty()) return false;
  OpenedFile opened = files.OpenRead(path);
  if (!opened) return false;
  held = std::move(*opened);
  return true;
}

// The screen of each of the two transfers.
void ShowDownloadScreen(Console& console, std::string_view heading) {
  console.Clear();
  console.WriteLine(heading);
  console.MoveTo(1, 4);
  console.WriteLine("This upgrade will take about 2 min.");
  console.WriteLine("During upgrade DO NOT TURN OFF POWER");
}

// Sends one temporary file from the handle held open since its making; a
// transfer that fails ends the run, and standard error and the trace say
// which file failed and why.
void SendImage(Platform& platform, RunFacts& facts, SerialPort* port, const std::string& name,
               File& file, int64_t& sent, int64_t& handed) {
  TransferLayer& transfers = platform.transfers;
  SerialLayer& serial = platform.serial;
  AsciiTransfer* handle = nullptr;
  transfers.CreateAsciiTransfer(handle, port);
  if (handle == nullptr) {
    ReportProtocolFailure(platform.console, platform.exits, "Failed to initialize protocol",
                          serial.SerialStatus());
  }
  transfers.AttachAbortRoutine(
      port, [&platform] { return AbortKeyCheck(platform.console); },
      [&platform] { return platform.console.KeyWake(); });
  // What the modem has had of the image: the bytes known to have left, and
  // those handed to the device, which it may have had too. A run that ends
  // in the transfer counts the handed ones once more before the port closes
  // (a look that moves no byte), and so does one that ends later in the
  // download: the transfer ends with its last byte still queued at most.
  std::function<void()> earlier = std::move(facts.count_transfer);
  facts.count_transfer = [earlier, &transfers, &handed, handle] {
    if (earlier) earlier();
    handed = transfers.HandedCount(handle);
  };
  transfers.AttachStatusRoutine(handle, [&platform, &transfers, &sent, &handed](
                                            AsciiTransfer* h, bool starting, bool ending) {
    // Counted first: the ending call pauses, and a run stopped in that
    // pause still reports what the modem took.
    sent = transfers.TransferredCount(h);
    handed = transfers.HandedCount(h);
    TransferStatus(platform.console, platform.clock, transfers, h, starting, ending);
  });
  transfers.SetSendFile(handle, &file, name);
  transfers.RunTransmit(handle);
  facts.count_transfer = [earlier, tally = transfers.Tally(handle), &handed] {
    if (earlier) earlier();
    handed = tally.Count();
  };
  uint16_t status = serial.SerialStatus();
  const std::string failure = transfers.FailureText(handle);
  transfers.ReleaseAsciiTransfer(handle);
  if (status != kSerialOk) {
    if (!failure.empty()) {
      platform.exits.Note("transfer failed: " + failure);
      platform.exits.AddReport("kavro-upgrade: the upload failed: " + failure);
    }
    platform.exits.Terminate(kOutcomeUploadFailed);
  }
}

}  // namespace

void FlashDownload(Platform& platform, Upgrade& upgrade, ExtractedImages& images, bool run_flag,
                   SerialPort* port) {
  if (!run_flag) return;
  FileSystem& files = images.files();
  Console& console = platform.console;

  // Both images must be there before the modem leaves its normal mode: a
  // modem in download mode without its code is what the user must avoid.
  if (!TempFileOpens(files, images.loader_path, images.loader) ||
      !TempFileOpens(files, images.flash_path, images.flash)) {
    images.loader.reset();
    images.flash.reset();
    platform.exits.Terminate(kOutcomeTempRead);
  }
  if (port == nullptr) platform.exits.Terminate(kOutcomeUploadFailed);
  // The port was free when the search took it, but a program that ignores
  // its locks (a modem manager running as root) may have opened it since:
  // two readers would split the modem's answers, and a modem half
  // reprogrammed is worse than none. The last look before "AT**"; a program
  // that opens the line after it is not seen.
  if (std::string others = port->OtherHolders(); !others.empty()) {
    const std::string label = "COM" + std::string(1, upgrade.PortDigit);
    platform.exits.Note(label + ": another program opened the port during the run: " + others);
    platform.exits.AddReport("kavro-upgrade: " + label +
                             ": another program opened the port during the run, so the "
                             "upload did not start and nothing was flashed: " +
                             others);
    platform.exits.Terminate(kOutcomeComError);
  }

  // The download's own answer buffer, timer and character, kept apart from
  // those of the modem phases. The modem may chatter while it programs
  // itself, so a full buffer keeps the most recent characters and a late
  // answer is still seen.
  ModemServices modem{console, platform.serial, platform.clock, platform.exits};
  ResponseReader answers(kDownloadResponseBufferSize, ResponseReader::WhenFull::kKeepLatest);
  ShowDownloadScreen(console, "Uploading flash loader");
  // From "AT**" on, the modem must get its code whatever becomes of the
  // terminal; the driver ends this once the ROM check is done.
  platform.exits.BeginCriticalSpan();
  KeepMachineAwake(platform.holds, console, upgrade.Package.PackageDescription, upgrade.RunPort());
  if (!AwaitDownloadAnswer(modem, *port, answers, true, "AT**", "Download initiated ..", 2,
                           kOutcomeUploadFailed)) {
    platform.exits.Terminate(kOutcomeUploadFailed);
  }
  // The files go out under the names the extraction wrote them with, from
  // the run's own folder, where nobody else's file can stand in for them.
  SendImage(platform, upgrade.Facts, port, images.loader_path, *images.loader,
            upgrade.Facts.loader_bytes_sent, upgrade.Facts.loader_bytes_handed);

  // The loader asks for the flash code once it runs.
  if (!AwaitDownloadAnswer(modem, *port, answers, false, "", "Download flash code", 2,
                           kOutcomeUploadFailed)) {
    platform.exits.Terminate(kOutcomeUploadFailed);
  }
  ShowDownloadScreen(console, "4 Uploading flash code");
  SendImage(platform, upgrade.Facts, port, images.flash_path, *images.flash,
            upgrade.Facts.flash_bytes_sent, upgrade.Facts.flash_bytes_handed);

  // The progress display left the cursor just below its last row.
  console.WriteLine("Waiting for modem to restart");
  // The modem says it has programmed itself; without it, the restart check
  // decides.
  // From here on the images are in the modem; a line lost while it restarts
  // is a port fault, not a failed upload.
  AwaitDownloadAnswer(modem, *port, answers, false, "", "mmed", 10, kOutcomeComError);
  platform.clock.PauseMs(kRestartPauseMs);

  bool restarted = false;
  for (int attempt = 1; attempt <= kRestartTries && !restarted; ++attempt) {
    restarted = AwaitDownloadAnswer(modem, *port, answers, false, "ATZ", "OK", 5, kOutcomeComError);
  }
  if (!restarted) platform.exits.Terminate(kOutcomeRestartFailed);
  // The modem answered a command sent behind both images, so it had every
  // byte of them: the counts are final.
  if (upgrade.Facts.count_transfer) upgrade.Facts.count_transfer();
  upgrade.Facts.count_transfer = nullptr;
  console.Clear();
  console.WriteLine("New modem firmware succesfully uploaded to modem");

  images.RemoveFiles();
}

void ReportProtocolFailure(Console& console, ExitChain& exits, const std::string& message,
                           uint16_t number) {
  console.Write(message + ": " + std::to_string(number));
  console.EndLine();
  exits.Terminate(kOutcomeProtocolFailure);
}

}  // namespace kavro
