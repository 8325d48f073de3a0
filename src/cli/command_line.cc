// Reads the command line once, so that a mistyped option never starts an
// upgrade and every job sees the same reading of it.
#include "cli/command_line.h"

#include <optional>

#include "modem/identify_modem.h"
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
  if (name == "--version") return Job::kVersion;
  return std::nullopt;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (const std::string& argument : arguments) {
    if (Split(argument).name == "--json") line.json = true;
  }
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      line.job = Job::kHelp;
      return line;
    }
  }

  std::optional<Job> job;
  std::string job_word;
  std::vector<std::string> run_words;      // the options of a run, for a job beside them
  std::vector<std::string> package_words;  // --package, --require-signature
  auto fail = [&line](const std::string& error) {
    line.error = error;
    return line;
  };

  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    Word word = Split(argument);
    const std::string shown = VisibleText(argument);
    if (std::optional<Job> asked = JobOf(word.name)) {
      if (word.value) return fail("the option " + VisibleText(word.name) + " takes no value");
      if (job) return fail(job_word + " cannot go with " + shown);
      job = asked;
      job_word = shown;
      continue;
    }
    if (word.name == "--package") {
      std::string file;
      if (word.value) {
        file = *word.value;
      } else if (i + 1 < arguments.size()) {
        file = arguments[++i];
      }
      if (file.empty())
        return fail("--package needs the name of a program file that kavro-pack made");
      if (!line.package.empty() && line.package != file) {
        return fail("--package is given twice with different files");
      }
      line.package = file;
      package_words.push_back("--package");
      continue;
    }
    if (word.name == "--com") {
      std::string number;
      if (word.value) {
        number = *word.value;
      } else if (i + 1 < arguments.size()) {
        number = arguments[++i];
      } else {
        return fail("--com needs the number of a COM port, 1 to 4");
      }
      if (number.size() != 1 || number[0] < '1' || number[0] > '4') {
        return fail("--com needs the number of a COM port, 1 to 4, not " + VisibleText(number));
      }
      int com = number[0] - '0';
      if (line.options.com != 0 && line.options.com != com) {
        return fail("--com is given twice with different ports");
      }
      line.options.com = com;
      run_words.push_back("--com");
      continue;
    }
    bool* flag = nullptr;
    if (word.name == "--yes" || word.name == "-y") flag = &line.options.yes;
    if (word.name == "--force") flag = &line.options.force;
    if (word.name == "--check") flag = &line.options.check;
    if (word.name == "--json") flag = &line.json;
    if (word.name == "--require-signature") flag = &line.options.require_signature;
    // The DOS form of --force; as the first word, as the program always read it.
    if (word.name == "/O" || word.name == "/o" || (i == 0 && OptionText(argument) == "/O")) {
      flag = &line.options.force;
    }
    if (flag == nullptr) return fail("unknown option " + shown);
    if (word.value) return fail("the option " + VisibleText(word.name) + " takes no value");
    *flag = true;
    // Which package, and whether it must be signed, matter to
    // --package-info as to a run.
    (flag == &line.options.require_signature ? package_words : run_words).push_back(shown);
  }

  if (job) {
    // The listing and the version can be a report too; the package's
    // verdict is the status of --package-info, and its text the whole story.
    if (*job != Job::kPackageInfo) std::erase(run_words, "--json");
    if (!run_words.empty()) return fail(job_word + " cannot go with " + run_words.front());
    if (*job != Job::kPackageInfo && !package_words.empty()) {
      return fail(job_word + " cannot go with " + package_words.front());
    }
    line.job = *job;
  }
  return line;
}

}  // namespace kavro
