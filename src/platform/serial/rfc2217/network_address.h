// Names of ports on a serial server ("rfc2217://HOST:PORT", or
// "rfc2217s://HOST:PORT" inside TLS) and the addresses they stand for.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_NETWORK_ADDRESS_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_NETWORK_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kavro {

/// The scheme that names a port on a serial server reached over RFC 2217.
inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";
/// The same inside TLS.
inline constexpr std::string_view kRfc2217TlsScheme = "rfc2217s://";

/// True when |device| starts with either scheme (in any case): the port is
/// on a serial server, not a device of this machine.
bool IsNetworkPortName(std::string_view device);
/// True when |device| starts with the TLS scheme (in any case).
bool IsTlsPortName(std::string_view device);

/// A serial server's port: the host as written (an IPv6 address without its
/// brackets) and the TCP port.
struct NetworkPortName {
  std::string host;
  uint16_t port = 0;
  bool tls = false;  // rfc2217s://
};

/// Reads "rfc2217://HOST:PORT" or "rfc2217://[IPV6]:PORT", or the same with
/// "rfc2217s://". HOST is an IPv4
/// address or a host name (letters, digits, '-' and '.'), PORT 1 to 65535.
/// For anything else a failure whose reason says what is wrong.
Result<NetworkPortName> ParseNetworkPortName(std::string_view device);

/// One address to connect to.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// "127.0.0.1", "::1": the address without the port.
std::string AddressText(const SocketAddress& address);

/// The addresses of |name|: a numeric IPv4 or IPv6 address stands for
/// itself; a host name gives every address that the hosts file |hosts_path|
/// lists for it, in the file's order, names matched without regard to case.
/// The domain name system is not asked. Empty when the name is not found.
std::vector<SocketAddress> ResolveHost(const NetworkPortName& name,
                                       const std::string& hosts_path = "/etc/hosts");

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_NETWORK_ADDRESS_H_
