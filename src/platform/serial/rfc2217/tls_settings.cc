// The per-port TLS settings: a port's own variable wins over the default, so
// that COM 1 to 4 may lead to servers of different CAs.
#include "platform/serial/rfc2217/tls_settings.h"

namespace kavro {

namespace {

TlsSetting Read(int com, const char* what, const EnvironmentReader& environment) {
  const std::string own = "KAVRO_COM" + std::to_string(com) + "_TLS_" + what;
  const std::string fallback = std::string("KAVRO_TLS_") + what;
  for (const std::string& variable : {own, fallback}) {
    const char* value = environment(variable.c_str());
    if (value != nullptr && *value != '\0') return {value, variable};
  }
  return {};
}

}  // namespace

TlsSettings TlsSettingsFor(int com, const EnvironmentReader& environment) {
  TlsSettings settings;
  settings.ca = Read(com, "CA", environment);
  settings.cert = Read(com, "CERT", environment);
  settings.key = Read(com, "KEY", environment);
  settings.name = Read(com, "NAME", environment);
  return settings;
}

}  // namespace kavro
