// Every platform service faked, and the run state of an Upgrade beside them.
#ifndef KAVRO_TESTS_FAKES_FAKE_PLATFORM_H_
#define KAVRO_TESTS_FAKES_FAKE_PLATFORM_H_

#include <optional>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_console.h"
#include "fakes/fake_files.h"
#include "fakes/fake_serial.h"
#include "fakes/fake_system_holds.h"
#include "modem/modem_port.h"
#include "modem/response_reader.h"
#include "package/package_info.h"
#include "platform/process/process.h"
#include "run/platform.h"
#include "run/upgrade.h"
#include "transfer/ascii_transfer.h"
#include "unpack/extracted_images.h"

namespace kavro {

/// A test's whole platform: the fakes, |platform| and |modem| naming them as
/// the driver and the modem phases take them, and |upgrade|, the run state
/// the phases work on. RunToEnd runs a piece of the upgrade and gives the
/// status it ended with.
struct FakePlatform {
  FakePlatform()
      : console(&exits),
        serial(clock),
        transfers(serial, clock, files, &exits),
        platform{console, exits, files, serial, clock, transfers, &holds},
        modem{console, serial, clock, exits} {
    upgrade.PackagePath = "/kavro-upgrade";
  }

  /// Runs |body| and gives the status of the termination it ended with, or
  /// nothing when it returned normally.
  template <typename Body>
  std::optional<int> RunToEnd(Body&& body) {
    try {
      body();
    } catch (const Termination& end) {
      return end.status;
    }
    return std::nullopt;
  }

  /// The run's folder with both temporary files in it, as the extraction
  /// leaves them for the download.
  void MakeTempFiles(const std::string& loader, const std::string& flash) {
    // The fake file system makes it unless a test has set a fault for it.
    static_cast<void>(images.folder.Make(kRunFolderPrefix));
    files.files[kFakeLoaderTempFile] = loader;
    files.files[kFakeFlashTempFile] = flash;
    images.loader_path = kFakeLoaderTempFile;
    images.flash_path = kFakeFlashTempFile;
  }

  ExitChain exits;
  FakeSystemHolds holds;
  FakeClock clock;
  FakeConsole console;
  FakeFileSystem files;
  FakeSerialLayer serial;
  TransferLayer transfers;
  Platform platform;
  ModemServices modem;
  Upgrade upgrade;
  /// The modem phases' answer buffer.
  ResponseReader answers;
  /// What the extraction made, for the download and the exit routine.
  ExtractedImages images{files};
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_PLATFORM_H_
