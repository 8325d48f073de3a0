// One place that knows every file of the run, so that a new one cannot be
// forgotten by the check of the trace.
#include "run/own_files.h"

#include <unistd.h>

#include <cstdlib>

#include "package/signature/package_signature.h"
#include "platform/process/process.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/rfc2217/tls_settings.h"
#include "run/history_place.h"

namespace kavro {

RunFiles RunOwnFiles(const std::string& package_path, bool json, const HistoryPlace& history) {
  RunFiles files;
  files.AddName("the program file", RunningProgramPath());
  files.AddName("the package", package_path);
  files.AddName("the package's signature", SignatureFileFor(package_path));
  for (int com = 1; com <= kComPortCount; ++com) {
    TlsSettings tls = TlsSettingsFor(com, [](const char* name) { return std::getenv(name); });
    for (const TlsSetting* setting : {&tls.ca, &tls.cert, &tls.key}) {
      files.AddName("the TLS file of " + setting->variable, setting->value);
    }
  }
  if (history.on()) {
    files.AddName("the history of runs", history.path);
    files.AddName("the older history of runs", history.path + ".1");
  }
  if (json) files.AddDescriptor("standard output, which carries the report", STDOUT_FILENO);
  return files;
}

}  // namespace kavro
