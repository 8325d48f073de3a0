// The program's command line: which job it asks for and the run's options.
#ifndef KAVRO_CLI_COMMAND_LINE_H_
#define KAVRO_CLI_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "run/upgrade_options.h"
#include "status/status.h"

namespace kavro {

enum class Job {
  kUpgrade,      // the run, with the questions unless the options answer them
  kPackageInfo,  // --package-info
  kListPorts,    // --list-ports
  kCheckTrust,   // --check-trust
  kHelp,         // --help, -h
  kVersion,      // --version
  kHistory,      // --history: the runs so far, newest first
};

struct CommandLine {
  Job job = Job::kUpgrade;
  UpgradeOptions options;
  /// One JSON report on standard output, the log on standard error. Set
  /// whenever an argument is --json (or --json=..., which is an error), also
  /// with --help and on a command line that cannot be run: with --json the
  /// program's standard output carries one JSON object, whatever is asked.
  bool json = false;
  std::string package;  // --package FILE: the package file in place of this program's; "" for none
  /// --port DEVICE (-p): the device or rfc2217:// name of COM 1, chosen by
  /// hand (options.com is 1); "" for none.
  std::string port;
  std::string error;  // empty when the command line can be run
};

/// Reads |arguments| (without the program's name). Options may come in any
/// order, long ones also as --com=N. "/O" and "/o" (and, as the first
/// argument, any word that starts with them) are --force. --help and -h
/// anywhere ask for the help, whatever else is there. Everything else that
/// cannot be run gives |error|, one line without the program's name: a word
/// that is no option, an option given a word it takes none of, --com without
/// a number from 1 to 4, --package or --port without a name, --port beside
/// --com of a port other than 1, an option given twice with different
/// values, and a job (--package-info, --list-ports, --version, --history)
/// with anything beside it but --json (which --package-info does not take),
/// except that --package-info takes --package and --require-signature.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace kavro

#endif  // KAVRO_CLI_COMMAND_LINE_H_
