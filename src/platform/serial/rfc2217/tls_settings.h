// Which CAs a port on a serial server over TLS trusts, which certificate it
// shows, and which name the server's certificate must bear: read from the
// environment, one set of defaults and each COM port's own.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_TLS_SETTINGS_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_TLS_SETTINGS_H_

#include <functional>
#include <string>

namespace kavro {

/// The system's store of trusted CAs: a folder of certificates, each found
/// by the hash of its subject (Debian's ca-certificates).
inline constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

/// One setting and the variable that gave it, so that a message can name
/// what to change.
struct TlsSetting {
  std::string value;     // empty: not set
  std::string variable;  // "KAVRO_COM1_TLS_CA" or "KAVRO_TLS_CA"
};

/// The TLS settings of one COM port.
struct TlsSettings {
  TlsSetting ca;    // a PEM file of one or more CA certificates, or a hashed folder
  TlsSetting cert;  // the client's certificate (PEM), its chain after it
  TlsSetting key;   // the client's private key (PEM); the cert file when not set
  TlsSetting name;  // the name the server's certificate must bear, in place of HOST
};

using EnvironmentReader = std::function<const char*(const char* variable)>;

/// The settings of COM |com| (1 to 4): each of CA, CERT, KEY and NAME from
/// KAVRO_COM<n>_TLS_<WHAT> when that is set and not empty, from the default
/// KAVRO_TLS_<WHAT> otherwise. |environment| reads a variable (getenv).
TlsSettings TlsSettingsFor(int com, const EnvironmentReader& environment);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_TLS_SETTINGS_H_
