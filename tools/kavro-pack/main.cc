// kavro-pack: appends a firmware package to the bare program file.
#include <cstdio>
#include <string>

#include "package/package_summary.h"
#include "package/write/pack.h"
#include "platform/process/process.h"
#include "run/version.h"
#include "status/status.h"

namespace {

constexpr const char* kUsage =
    "usage: kavro-pack --description TEXT --loader FILE --flash FILE --output FILE PROGRAM\n"
    "\n"
    "Appends a firmware package to PROGRAM, the upgrade utility as the linker wrote it,\n"
    "and writes the executable FILE given by --output.\n"
    "  --description TEXT  model and firmware version, at most 39 characters,\n"
    "                      as in \"KAVRO vimbra 560 Voice V1.20,\"\n"
    "  --loader FILE       the flash loader, S-record text of at most 10000 bytes\n"
    "  --flash FILE        the flash code, S-record text\n"
    "  --output FILE       the program file to write\n"
    "  --help, -h          show this text and end\n"
    "  --version           show the version, which is kavro-upgrade's, and end\n"
    "\n"
    "Then prints what FILE carries, as kavro-upgrade --package-info shows it.\n";

int Misuse(const std::string& message) {
  std::fprintf(stderr, "kavro-pack: %s\n%s", message.c_str(), kUsage);
  return kavro::kPackUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The output's temporary file must not become standard output or error.
  kavro::FillClosedStandardStreams();
  kavro::PackRequest request;
  bool given[4] = {};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kavro::kPackSuccess;
    }
    if (arg == "--version") {
      // The packaging step comes with the utility it packs onto.
      std::string version = kavro::ProgramAndVersion();
      version.replace(0, version.find(' '), "kavro-pack");
      std::printf("%s\n", version.c_str());
      return kavro::kPackSuccess;
    }
    const struct {
      const char* name;
      std::string* value;
    } kOptions[] = {{"--description", &request.description},
                    {"--loader", &request.loader},
                    {"--flash", &request.flash},
                    {"--output", &request.output}};
    bool matched = false;
    for (size_t o = 0; o < 4 && !matched; ++o) {
      std::string name = kOptions[o].name;
      if (arg == name) {
        if (i + 1 >= argc) return Misuse(name + " needs a value");
        *kOptions[o].value = argv[++i];
      } else if (arg.rfind(name + "=", 0) == 0) {
        *kOptions[o].value = arg.substr(name.size() + 1);
      } else {
        continue;
      }
      given[o] = matched = true;
    }
    if (matched) continue;
    if (arg.rfind("--", 0) == 0) return Misuse("unknown option " + arg);
    if (!request.program.empty()) return Misuse("one PROGRAM only");
    request.program = arg;
  }
  for (bool g : given) {
    if (!g) return Misuse("--description, --loader, --flash and --output are all needed");
  }
  if (request.program.empty() || request.output.empty()) return Misuse("PROGRAM is needed");

  std::string error = kavro::Pack(request);
  if (!error.empty()) {
    std::fprintf(stderr, "kavro-pack: %s; nothing written\n", error.c_str());
    return kavro::kPackFailed;
  }
  const std::string warning = kavro::DynamicProgramWarning(request.program);
  if (!warning.empty()) std::fprintf(stderr, "kavro-pack: warning: %s\n", warning.c_str());
  // What a support person will see of the file with --package-info.
  kavro::RealFileSystem files;
  int status = kavro::PrintPackageInfo(files, request.output, stdout, stderr, "kavro-pack");
  return status == kavro::kPackageInfoSound ? kavro::kPackSuccess : kavro::kPackFailed;
}
