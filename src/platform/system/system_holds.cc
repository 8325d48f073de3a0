// Asks logind and ModemManager through their own command-line tools: the
// program is linked statically and carries no D-Bus library of its own.
#include "platform/system/system_holds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/process/process.h"
#include "platform/system/helper_process.h"
#include "platform/text.h"

namespace kavro {

namespace {

// How long a helper may take to say whether it holds what it was asked for:
// logind and ModemManager answer within a second on a quiet machine, and
// ModemManager may be busy probing a port.
constexpr int64_t kAnswerLimitMs = 10000;
// How long a helper may take to give its hold back and end.
constexpr int64_t kReturnLimitMs = 5000;
// The line the inhibitor's child echoes once the inhibitor is held: logind
// runs the child only then.
constexpr std::string_view kHeldMark = "kavro-upgrade-holds-the-inhibitor\n";
// Where the rule that keeps ModemManager off a device belongs: late, so that
// it stands over ModemManager's own rules.
constexpr const char* kIgnoreRuleFile = "/etc/udev/rules.d/99-kavro-modemmanager-ignore.rules";

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The helper's words for a note or a message: one line, nothing raw.
std::string Words(const std::string& output) {
  std::string text;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.find(kHeldMark.substr(0, kHeldMark.size() - 1)) == 0) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  return VisibleText(text);
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// The value of |key| in a udev database entry ("E:KEY=VALUE" lines).
std::string UdevProperty(const std::string& entry, std::string_view key) {
  std::istringstream lines(entry);
  std::string line;
  const std::string prefix = "E:" + std::string(key) + "=";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// Only text that cannot leave the quotes of a udev rule goes into one.
bool SafeForRule(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
        c != ':') {
      return false;
    }
  }
  return true;
}

// The folder in |sys| of the USB device that the tty |name| belongs to;
// empty when it sits on none.
std::string UsbDeviceDir(const std::string& sys, const std::string& name) {
  char* resolved = realpath((sys + "/class/tty/" + name + "/device").c_str(), nullptr);
  std::string dir = resolved != nullptr ? resolved : "";
  free(resolved);
  while (dir.size() > 1) {
    struct stat st {};
    if (stat((dir + "/idVendor").c_str(), &st) == 0) return dir;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

// What the rule sets: ModemManager's filter takes a device on its allow list
// (ID_MM_DEVICE_PROCESS, which another rule may set for the adapter) before
// it looks at ID_MM_DEVICE_IGNORE, so the rule clears the allow list too.
constexpr char kIgnoreSettings[] =
    ", ENV{ID_MM_DEVICE_IGNORE}=\"1\", ENV{ID_MM_DEVICE_PROCESS}=\"\"";

// The rule that keeps ModemManager off the tty |name|: by the USB adapter's
// ids (and serial number) where it sits on one, by the tty's name otherwise.
std::string IgnoreRule(const std::string& sys, const std::string& name) {
  const std::string dir = UsbDeviceDir(sys, name);
  if (!dir.empty()) {
    std::string vendor = FirstLine(ReadSmallFile(dir + "/idVendor"));
    std::string product = FirstLine(ReadSmallFile(dir + "/idProduct"));
    if (SafeForRule(vendor) && SafeForRule(product)) {
      std::string rule = "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"" +
                         vendor + "\", ATTRS{idProduct}==\"" + product + "\"";
      std::string serial = FirstLine(ReadSmallFile(dir + "/serial"));
      if (SafeForRule(serial)) rule += ", ATTRS{serial}==\"" + serial + "\"";
      return rule + kIgnoreSettings;
    }
  }
  if (!SafeForRule(name)) return {};
  return "ACTION==\"add|change\", SUBSYSTEM==\"tty\", KERNEL==\"" + name + "\"" + kIgnoreSettings;
}

}  // namespace

bool ProcessRuns(const std::string& proc, std::string_view comm) {
  // Relative to the folder's descriptor, three calls a process: the machine
  // may run many thousands.
  int proc_fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  bool found = false;
  bool stopped = false;
  int looked = 0;
  alignas(8) char entries[32768];
  for (ssize_t got;
       !found && !stopped && (got = getdents64(proc_fd, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got && !found;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      // A run that is to end need not know.
      if (++looked % 64 == 0 && PendingSignal() != 0) {
        stopped = true;
        break;
      }
      const std::string path = std::string(entry->d_name) + "/comm";
      int fd = openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char name[64];
      ssize_t length = read(fd, name, sizeof name);
      close(fd);
      if (length <= 0) continue;
      std::string_view text(name, static_cast<size_t>(length));
      if (text.back() == '\n') text.remove_suffix(1);
      found = text == comm;
    }
  }
  close(proc_fd);
  return found;
}

std::string MmcliValue(std::string_view output, std::string_view key) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) continue;
    std::string value = Trim(line.substr(colon + 1));
    return value == "--" ? std::string() : value;
  }
  return {};
}

std::vector<std::string> MmcliValues(std::string_view output, std::string_view key) {
  std::vector<std::string> values;
  for (int i = 1;; ++i) {
    std::string value = MmcliValue(output, std::string(key) + ".value[" + std::to_string(i) + "]");
    if (value.empty()) break;
    values.push_back(value);
  }
  return values;
}

HelperSystemHolds::HelperSystemHolds(DeviceNamer device_of, NoteSink note, ServiceRoots roots)
    : device_of_(std::move(device_of)), note_(std::move(note)), roots_(std::move(roots)) {}

HelperSystemHolds::~HelperSystemHolds() { ReleaseAll(); }

void HelperSystemHolds::ReleaseAll() {
  ReleaseAwake();
  while (!taken_.empty()) ReturnDevice(taken_.begin()->first);
}

void HelperSystemHolds::Note(const std::string& text) {
  if (note_) note_(text);
}

HoldResult HelperSystemHolds::KeepAwake(const std::string& who, const std::string& why) {
  if (inhibitor_ != nullptr) return {HoldResult::kHeld, "held already"};
  struct stat st {};
  if (stat(roots_.systemd_run.c_str(), &st) != 0) {
    Note("logind: the machine does not run systemd; nothing keeps it awake during the upload");
    return {HoldResult::kNoService, "the machine does not run systemd"};
  }
  std::string inhibit = FindSystemProgram("systemd-inhibit", roots_.program_folders);
  std::string cat = FindSystemProgram("cat", roots_.program_folders);
  if (inhibit.empty() || cat.empty()) {
    Note(
        "logind: systemd-inhibit is not installed; nothing keeps the machine awake during the "
        "upload");
    return {HoldResult::kNoService, "systemd-inhibit is not installed"};
  }
  // The inhibitor lives as long as systemd-inhibit does, and systemd-inhibit
  // as long as its child, cat, which reads a pipe that only this process
  // writes: when this process ends, however it ends, cat reads the end and
  // the inhibitor goes.
  // Its input is a pipe and it has no terminal, so no password agent asks
  // the user anything: polkit's answer for this user stands as it is.
  std::vector<std::string> args = {"--what=sleep:shutdown:idle:handle-lid-switch",
                                   "--who=" + VisibleText(who), "--why=" + VisibleText(why),
                                   "--mode=block", cat};
  std::string command = inhibit;
  for (const std::string& arg : args) command += " " + arg;
  Note("logind: " + command);
  Result<std::unique_ptr<HelperProcess>> started = HelperProcess::Start(inhibit, args);
  if (!started) {
    const std::string error = started.failure().What();
    Note("logind: " + error + "; nothing keeps the machine awake during the upload");
    return {HoldResult::kNoService, error};
  }
  std::unique_ptr<HelperProcess> helper = std::move(*started);
  helper->WriteInput(kHeldMark);
  if (!helper->WaitForOutput(kHeldMark, kAnswerLimitMs)) {
    int status = helper->Stop(SIGTERM, kReturnLimitMs);
    std::string words = Words(helper->output());
    if (words.empty()) words = "systemd-inhibit ended with status " + std::to_string(status);
    Note("logind: no inhibitor (" + words + "); the upload goes on without one");
    return {HoldResult::kRefused, words};
  }
  Note("logind: block inhibitor held by systemd-inhibit (pid " + std::to_string(helper->pid()) +
       ")");
  inhibitor_ = std::move(helper);
  return {HoldResult::kHeld, "systemd-inhibit pid " + std::to_string(inhibitor_->pid())};
}

void HelperSystemHolds::ReleaseAwake() {
  if (inhibitor_ == nullptr) return;
  int status = inhibitor_->Stop(0, kReturnLimitMs);
  Note("logind: inhibitor released (systemd-inhibit ended with status " + std::to_string(status) +
       ")");
  inhibitor_.reset();
}

const std::map<std::string, std::string>& HelperSystemHolds::ModemPorts(const std::string& mmcli) {
  if (modem_ports_known_) return modem_ports_;
  modem_ports_.clear();
  modem_ports_known_ = true;
  HelperResult list = RunHelper(mmcli, {"-L", "-K"}, kAnswerLimitMs);
  Note("ModemManager: mmcli -L -K: " + Words(list.output));
  for (const std::string& modem : MmcliValues(list.output, "modem-list")) {
    HelperResult info = RunHelper(mmcli, {"-m", modem, "-K"}, kAnswerLimitMs);
    const std::string uid = MmcliValue(info.output, "modem.generic.device");
    for (const std::string& port : MmcliValues(info.output, "modem.generic.ports")) {
      Note("ModemManager: modem " + VisibleText(modem) + " (device " + VisibleText(uid) +
           ") has port " + VisibleText(port));
      if (!uid.empty()) modem_ports_[port.substr(0, port.find(' '))] = uid;
    }
  }
  return modem_ports_;
}

std::string HelperSystemHolds::PortDevice(int index) {
  return device_of_ ? device_of_(index) : std::string();
}

bool HelperSystemHolds::ModemManagerRuns() {
  if (!modem_manager_runs_) modem_manager_runs_ = ProcessRuns(roots_.proc, "ModemManager");
  return *modem_manager_runs_;
}

DeviceManagerView HelperSystemHolds::LookUpPort(int index) {
  DeviceManagerView view;
  view.device = PortDevice(index);
  // What ModemManager never takes needs no look at the machine.
  view.kind = DeviceManagerView::kLeftAlone;
  if (view.device.empty()) {
    view.detail = "no device is set for the port";
    return view;
  }
  struct stat st {};
  char* resolved = view.device.empty() ? nullptr : realpath(view.device.c_str(), nullptr);
  std::string path = resolved != nullptr ? resolved : "";
  free(resolved);
  if (path.rfind("/dev/", 0) != 0 || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    view.detail = "not a local serial device";
    return view;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat device_dir {};
  if (stat((roots_.sys + "/class/tty/" + name + "/device").c_str(), &device_dir) != 0) {
    view.detail = "a terminal without hardware";  // a pseudo-terminal, a console
    return view;
  }
  const std::string udev =
      ReadSmallFile(roots_.udev_data + "/c" + std::to_string(major(st.st_rdev)) + ":" +
                    std::to_string(minor(st.st_rdev)));
  // ModemManager's filter allows a device on its allow list before it
  // looks at the ignore mark: both set, the device is probed.
  const bool allowed = UdevProperty(udev, "ID_MM_DEVICE_PROCESS") == "1";
  const bool ignored = UdevProperty(udev, "ID_MM_DEVICE_IGNORE") == "1";
  if (ignored && !allowed) {
    view.detail = "udev marks it ID_MM_DEVICE_IGNORE";
    return view;
  }
  if (!ModemManagerRuns()) {
    view.kind = DeviceManagerView::kNotRunning;
    return view;
  }
  if (ignored) {
    Note("ModemManager: " + path +
         " is marked ID_MM_DEVICE_IGNORE, but also ID_MM_DEVICE_PROCESS, "
         "which ModemManager's filter takes first: it may probe the device");
  }
  const std::string mmcli = FindSystemProgram("mmcli", roots_.program_folders);
  if (!mmcli.empty()) {
    const auto& ports = ModemPorts(mmcli);
    auto port = ports.find(name);
    if (port != ports.end()) {
      view.kind = DeviceManagerView::kHasModem;
      view.uid = port->second;
      view.ignore_rule = IgnoreRule(roots_.sys, name);
      view.rule_file = kIgnoreRuleFile;
      return view;
    }
  }
  // ModemManager's filter probes the ports of USB devices, and others only
  // where udev tags them for it; a serial port of the board is left alone.
  if (!allowed && UsbDeviceDir(roots_.sys, name).empty()) {
    view.detail = "ModemManager leaves a serial port of the board alone";
    return view;
  }
  view.kind = DeviceManagerView::kMayProbe;
  view.ignore_rule = IgnoreRule(roots_.sys, name);
  view.rule_file = kIgnoreRuleFile;
  if (mmcli.empty()) {
    view.detail = "mmcli is not installed";
    Note("ModemManager runs; mmcli is not installed, so it cannot be asked about " + path);
    return view;
  }
  view.detail = ignored ? "udev marks it ID_MM_DEVICE_IGNORE, but ID_MM_DEVICE_PROCESS as well, "
                          "which puts it on ModemManager's allow list before the ignore mark counts"
                        : "ModemManager has no modem on it";
  return view;
}

HoldResult HelperSystemHolds::TakeDevice(const std::string& uid) {
  if (taken_.count(uid) != 0) return {HoldResult::kHeld, "taken already"};
  const std::string mmcli = FindSystemProgram("mmcli", roots_.program_folders);
  if (mmcli.empty()) return {HoldResult::kNoService, "mmcli is not installed"};
  std::vector<std::string> args = {"--inhibit-device=" + uid};
  Note("ModemManager: " + mmcli + " " + VisibleText(args[0]));
  Result<std::unique_ptr<HelperProcess>> started = HelperProcess::Start(mmcli, args);
  if (!started) return {HoldResult::kNoService, started.failure().What()};
  std::unique_ptr<HelperProcess> helper = std::move(*started);
  if (!helper->WaitForOutput("successfully inhibited", kAnswerLimitMs)) {
    helper->Stop(SIGTERM, kReturnLimitMs);
    std::string words = Words(helper->output());
    if (words.empty()) words = "mmcli gave no answer";
    Note("ModemManager: not inhibited: " + words);
    return {HoldResult::kRefused, words};
  }
  std::string words = Words(helper->output());
  Note("ModemManager: " + words);
  taken_[uid] = std::move(helper);
  return {HoldResult::kHeld, words};
}

std::string HelperSystemHolds::ReturnDevice(const std::string& uid) {
  auto found = taken_.find(uid);
  if (found == taken_.end()) return {};
  HelperProcess& helper = *found->second;
  const size_t said = helper.output().size();
  // mmcli hands the device back when it is told to stop, as at a Ctrl-C.
  int status = helper.Stop(SIGINT, kReturnLimitMs);
  std::string words = Words(helper.output().substr(said));
  if (words.empty()) words = "mmcli ended with status " + std::to_string(status);
  Note("ModemManager: " + words);
  taken_.erase(found);
  return words;
}

}  // namespace kavro
