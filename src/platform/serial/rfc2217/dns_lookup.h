// Serial servers named in the domain name system, looked up without NSS,
// which a static program cannot load.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial/rfc2217/network_address.h"

namespace kavro {

class ExitChain;
class Trace;

/// How long a look-up may take, both address families together.
inline constexpr int64_t kDnsLookupNs = 5LL * 1000 * 1000 * 1000;

/// The answer of the name servers.
struct DnsAnswer {
  std::vector<SocketAddress> addresses;  // IPv4 and IPv6, |port| set in each
  /// Empty when addresses were found; otherwise why not, naming the servers
  /// asked: the name is unknown to them, or none of them answered.
  std::string failure;
};

/// Asks the name servers of /etc/resolv.conf (c-ares) for the IPv4 and IPv6
/// addresses of |host|, by kDnsLookupNs from now. The hosts file is not read
/// here: the caller has looked there first. A termination signal during the
/// wait ends the run. The trace notes the question and the answer.
DnsAnswer LookUpHost(const std::string& host, uint16_t port, ExitChain& exits, Trace& trace);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_
