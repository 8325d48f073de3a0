// Reads the command line once, so that a mistyped option never starts an
// upgrade and every job sees the same reading of it.
#include "cli/command_line.h"

#include <optional>

#include "platform/text.h"

namespace kavro {

namespace {

struct Word {
  std::string name;                  // "--com"
  std::optional<std::string> value;  // what followed "=", if anything
};

Word Split(const std::string& argument) {
  if (argument.rfind("--", 0) != 0) return {argument, std::nullopt};
  size_t equals = argument.find('=');
  if (equals == std::string::npos) return {argument, std::nullopt};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

std::optional<Job> JobOf(const std::string& name) {
  if (name == "--package-info") return Job::kPackageInfo;
  if (name == "--list-ports") return Job::kListPorts;
  if (name == "--check-trust") return Job::kCheckTrust;
  if (name == "--version") return Job::kVersion;
  if (name == "--history") return Job::kHistory;
  return std::nullopt;
}

/// The words read so far. Each reader below takes one option and returns
/// the error that ends the reading, or "" when the option is read.
struct Reading {
  explicit Reading(const std::vector<std::string>& words) : arguments(words) {}

  const std::vector<std::string>& arguments;
  size_t at = 0;  // the argument being read
  CommandLine line;
  std::optional<Job> job;
  std::string job_word;
  std::vector<std::string> run_words;      // the options of a run, for a job beside them
  std::vector<std::string> package_words;  // --package, --require-signature

  /// The value of an option that takes one: what follows "=", or else the
  /// next argument, which the option then uses up.
  std::optional<std::string> TakeValue(const Word& word) {
    if (word.value) return word.value;
    if (at + 1 < arguments.size()) return arguments[++at];
    return std::nullopt;
  }
};

std::string ReadJob(Reading& reading, Job asked, const Word& word, const std::string& shown) {
  if (word.value) return "the option " + VisibleText(word.name) + " takes no value";
  if (reading.job) return reading.job_word + " cannot go with " + shown;
  reading.job = asked;
  reading.job_word = shown;
  return "";
}

std::string ReadPackage(Reading& reading, const Word& word) {
  const std::string file = reading.TakeValue(word).value_or("");
  if (file.empty()) return "--package needs the name of a program file that kavro-pack made";
  std::string& package = reading.line.package;
  if (!package.empty() && package != file) return "--package is given twice with different files";
  package = file;
  reading.package_words.push_back("--package");
  return "";
}

std::string ReadCom(Reading& reading, const Word& word) {
  const std::optional<std::string> number = reading.TakeValue(word);
  if (!number) return "--com needs the number of a COM port, 1 to 4";
  if (number->size() != 1 || (*number)[0] < '1' || (*number)[0] > '4') {
    return "--com needs the number of a COM port, 1 to 4, not " + VisibleText(*number);
  }
  const int com = (*number)[0] - '0';
  if (!reading.line.port.empty() && com != 1) {
    return "--port names COM 1 and cannot go with --com " + VisibleText(*number);
  }
  int& chosen = reading.line.options.com;
  if (chosen != 0 && chosen != com) return "--com is given twice with different ports";
  chosen = com;
  reading.run_words.push_back("--com");
  return "";
}

std::string ReadPort(Reading& reading, const Word& word, const std::string& shown) {
  const std::string device = reading.TakeValue(word).value_or("");
  if (device.empty()) {
    return shown + " needs a device, such as /dev/ttyUSB0 or rfc2217://HOST:PORT";
  }
  std::string& port = reading.line.port;
  if (!port.empty() && port != device) return "--port is given twice with different devices";
  int& chosen = reading.line.options.com;
  if (chosen != 0 && chosen != 1) {
    return "--port names COM 1 and cannot go with --com " + std::to_string(chosen);
  }
  port = device;
  chosen = 1;
  reading.run_words.push_back("--port");
  return "";
}

/// The DOS form of --force: "/O" or "/o" anywhere, and as the first
/// argument any word that opens with "/O" or is exactly "/o", as the
/// program always read it.
bool IsDosForce(const std::string& argument, bool first) {
  if (argument == "/O" || argument == "/o") return true;
  return first && argument.rfind("/O", 0) == 0;
}

/// The options that only switch something on.
std::string ReadFlag(Reading& reading, const Word& word, const std::string& argument,
                     const std::string& shown) {
  CommandLine& line = reading.line;
  bool* flag = nullptr;
  if (word.name == "--yes" || word.name == "-y") flag = &line.options.yes;
  if (word.name == "--force") flag = &line.options.force;
  if (word.name == "--check") flag = &line.options.check;
  if (word.name == "--json") flag = &line.json;
  if (word.name == "--require-signature") flag = &line.options.require_signature;
  if (word.name == "--allow-older") flag = &line.options.allow_older;
  if (IsDosForce(argument, reading.at == 0)) flag = &line.options.force;
  if (flag == nullptr) return "unknown option " + shown;
  if (word.value) return "the option " + VisibleText(word.name) + " takes no value";
  *flag = true;
  // Whether the package must be signed matters to --package-info as to a run.
  (flag == &line.options.require_signature ? reading.package_words : reading.run_words)
      .push_back(shown);
  return "";
}

std::string ReadOption(Reading& reading) {
  const std::string& argument = reading.arguments[reading.at];
  const Word word = Split(argument);
  const std::string shown = VisibleText(argument);
  if (std::optional<Job> asked = JobOf(word.name)) return ReadJob(reading, *asked, word, shown);
  if (word.name == "--package") return ReadPackage(reading, word);
  if (word.name == "--com") return ReadCom(reading, word);
  if (word.name == "--port" || word.name == "-p") return ReadPort(reading, word, shown);
  return ReadFlag(reading, word, argument, shown);
}

/// A job other than the run takes none of the run's options, and only
/// --package-info takes the package's.
std::string CheckJobStandsAlone(Reading& reading) {
  const Job job = *reading.job;
  // The listing and the version can be a report too; the package's
  // verdict is the status of --package-info, and its text the whole story.
  if (job != Job::kPackageInfo) std::erase(reading.run_words, "--json");
  if (!reading.run_words.empty()) {
    return reading.job_word + " cannot go with " + reading.run_words.front();
  }
  if (job != Job::kPackageInfo && !reading.package_words.empty()) {
    return reading.job_word + " cannot go with " + reading.package_words.front();
  }
  reading.line.job = job;
  return "";
}

bool AsksForHelp(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") return true;
  }
  return false;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  Reading reading(arguments);
  for (const std::string& argument : arguments) {
    if (Split(argument).name == "--json") reading.line.json = true;
  }
  if (AsksForHelp(arguments)) {
    reading.line.job = Job::kHelp;
    return reading.line;
  }
  std::string error;
  for (; error.empty() && reading.at < arguments.size(); ++reading.at) error = ReadOption(reading);
  if (error.empty() && reading.job) error = CheckJobStandsAlone(reading);
  reading.line.error = error;
  return reading.line;
}

}  // namespace kavro
