// kavro-upgrade: upgrades the firmware of a KAVRO voice modem on a serial
// port with the firmware package appended to this program file.
#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/jobs.h"
#include "cli/run_job.h"
#include "package/signature/trusted_keys.h"
#include "platform/process/process.h"
#include "platform/serial/com_mapping.h"
#include "run/history_place.h"

int main(int argc, char **argv) {
  kavro::FillClosedStandardStreams();
  // A reader that has gone shows as a write error, which every job turns
  // into its status, never as a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const kavro::CommandLine command =
      kavro::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Nothing starts on a command line that cannot be meant: a mistyped option
  // must not begin an upgrade.
  if (!command.error.empty()) return kavro::RefuseCommandLine(command);
  // The devices of COM 1 to COM 4, read once: the ports, the system holds
  // and --list-ports all go by this one mapping.
  const kavro::ComMapping coms = kavro::ComMappingOf(command);
  // The keys, revocations and policy that signed packages are judged by:
  // the machine's, which nothing in the environment moves.
  const kavro::TrustFolders trust = kavro::ProgramTrustFolders();
  // Where the runs are kept: the machine's log for root, nothing moves it.
  const kavro::HistoryPlace history = kavro::MachineHistoryPlace(kavro::ProgramHistoryRoot());
  switch (command.job) {
    case kavro::Job::kHelp:
      return kavro::ShowHelp(command.json);
    case kavro::Job::kVersion:
      return kavro::ShowVersion(command.json);
    case kavro::Job::kPackageInfo:
      return kavro::ShowPackageInfo(command.package, command.options.require_signature, trust);
    case kavro::Job::kListPorts:
      return kavro::ListPorts(coms, command.json);
    case kavro::Job::kHistory:
      return kavro::ShowHistory(history, command.json);
    case kavro::Job::kCheckTrust:
      return kavro::CheckTrust(trust, command.json);
    case kavro::Job::kUpgrade:
      break;
  }
  return kavro::RunJob(command, coms, trust, history);
}
