// What a run asks of the machine's system services while it works: logind
// keeps the machine awake, ModemManager leaves a serial device alone.
#ifndef KAVRO_PLATFORM_SYSTEM_SYSTEM_HOLDS_H_
#define KAVRO_PLATFORM_SYSTEM_SYSTEM_HOLDS_H_

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "platform/system/helper_process.h"

namespace kavro {

/// What asking a system service for a hold came to.
struct HoldResult {
  enum Kind {
    kHeld,       // the service holds it for this process
    kNoService,  // the service, or the helper that asks it, is not there
    kRefused,    // the service was asked and said no
  };
  Kind kind = kNoService;
  std::string detail;  // kHeld: the service's words; otherwise why not
};

/// How ModemManager stands to the device of one serial port.
struct DeviceManagerView {
  enum Kind {
    kNotRunning,  // ModemManager does not run
    kLeftAlone,   // it leaves the device alone, running or not: no device set, a
                  // pseudo-terminal, a network port, a device that udev marks
                  // ID_MM_DEVICE_IGNORE
    kMayProbe,    // it runs and may open the device, but has no modem on it
    kHasModem,    // it has the device as a modem (|uid|)
  };
  Kind kind = kNotRunning;
  std::string device;  // the device the port is set to, as named
  std::string uid;     // kHasModem: ModemManager's id of the physical device
  std::string detail;  // kLeftAlone, kMayProbe: why, or what could not be asked
  /// kMayProbe: a udev rule line that keeps ModemManager off this device for
  /// good (it matches the USB adapter by its ids where there is one), and the
  /// file to put it in.
  std::string ignore_rule;
  std::string rule_file;
};

// How ModemManager stood to a COM port's device, and what this run took.
struct ModemManagerPort {
  DeviceManagerView view;
  bool taken = false;   // ModemManager leaves view.uid alone until it is handed back
  std::string refusal;  // ModemManager's words when it would not let the device go
};

/// The holds. Abstract so that the phases can be tested without the
/// machine's services; the real one is HelperSystemHolds, which asks through
/// systemd-inhibit and mmcli, and the tests' fake is FakeSystemHolds.
class SystemHolds {
 public:
  virtual ~SystemHolds() = default;

  /// Takes a logind block inhibitor for sleep, shutdown, idle and the lid
  /// switch under the name |who| with the reason |why|. It holds until
  /// ReleaseAwake or the end of this process, however it ends. While one is
  /// held, another call gives kHeld and does nothing.
  virtual HoldResult KeepAwake(const std::string& who, const std::string& why) = 0;
  /// Gives the inhibitor up; does nothing when none is held.
  virtual void ReleaseAwake() = 0;
  /// True while this process holds an inhibitor.
  virtual bool KeptAwake() const = 0;

  /// The device COM |index| + 1 is set to, as named; empty where none.
  virtual std::string PortDevice(int index) = 0;
  /// How ModemManager stands to the device of COM |index| + 1. Opens no port.
  /// Asks the machine (whether ModemManager runs, its modems) only about a
  /// device that it might take, and once a run.
  virtual DeviceManagerView LookUpPort(int index) = 0;
  /// Asks ModemManager to leave the physical device |uid| alone (it lets its
  /// ports go) until ReturnDevice or the end of this process.
  virtual HoldResult TakeDevice(const std::string& uid) = 0;
  /// Hands |uid| back: ModemManager may probe the device again. Gives the
  /// service's words, empty when |uid| was not taken.
  virtual std::string ReturnDevice(const std::string& uid) = 0;

  /// What this run asked ModemManager of COM 1 to COM 4 and took from it,
  /// kept for the run's life beside the holds themselves.
  std::array<ModemManagerPort, kComPortCount> modem_manager_ports;
  /// Standard error has the line of what ModemManager does with the ports.
  bool modem_manager_reported = false;
};

/// Where HelperSystemHolds looks: |proc|, |sys| and |udev_data| are the
/// roots of /proc, /sys and /run/udev/data; |systemd_run| is
/// /run/systemd/system, present when systemd runs the machine.
struct ServiceRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string udev_data = "/run/udev/data";
  std::string systemd_run = "/run/systemd/system";
  /// Where systemd-inhibit, cat and mmcli are looked for.
  std::vector<std::string> program_folders = SystemProgramFolders();
};

/// The real holds, through the system's helper programs. Every helper it
/// starts and everything a helper says goes to |note| (the trace).
class HelperSystemHolds : public SystemHolds {
 public:
  using DeviceNamer = std::function<std::string(int index)>;
  using NoteSink = std::function<void(std::string_view text)>;

  HelperSystemHolds(DeviceNamer device_of, NoteSink note, ServiceRoots roots = ServiceRoots{});
  /// Gives up whatever is still held (ReleaseAll).
  ~HelperSystemHolds() override;

  /// Releases the inhibitor and hands every device taken back.
  void ReleaseAll();

  HoldResult KeepAwake(const std::string& who, const std::string& why) override;
  void ReleaseAwake() override;
  bool KeptAwake() const override { return inhibitor_ != nullptr; }
  std::string PortDevice(int index) override;
  DeviceManagerView LookUpPort(int index) override;
  HoldResult TakeDevice(const std::string& uid) override;
  std::string ReturnDevice(const std::string& uid) override;

 private:
  void Note(const std::string& text);
  // ModemManager's modems as mmcli lists them: each port's kernel name with
  // the id of the device it belongs to. Asked once a run.
  const std::map<std::string, std::string>& ModemPorts(const std::string& mmcli);
  // True when ModemManager's process runs: one pass over the processes,
  // made once a run.
  bool ModemManagerRuns();

  DeviceNamer device_of_;
  NoteSink note_;
  ServiceRoots roots_;
  std::unique_ptr<HelperProcess> inhibitor_;
  std::map<std::string, std::unique_ptr<HelperProcess>> taken_;
  std::map<std::string, std::string> modem_ports_;
  bool modem_ports_known_ = false;
  std::optional<bool> modem_manager_runs_;
};

/// True when a process named |comm| runs, as far as |proc| shows.
bool ProcessRuns(const std::string& proc, std::string_view comm);

/// The value of |key| in the "key : value" lines that mmcli prints with -K;
/// empty when there is none.
std::string MmcliValue(std::string_view output, std::string_view key);

/// Every value of the list |key| (key.value[1], key.value[2], ...) in mmcli's
/// -K lines, in order.
std::vector<std::string> MmcliValues(std::string_view output, std::string_view key);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SYSTEM_SYSTEM_HOLDS_H_
