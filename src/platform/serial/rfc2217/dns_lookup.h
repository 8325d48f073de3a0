// Serial servers named in the domain name system, looked up without NSS,
// which a static program cannot load.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/serial/rfc2217/network_address.h"

namespace kavro {

class ExitChain;
class Trace;

/// How long a look-up may take, both address families together.
inline constexpr int64_t kDnsLookupNs = 5LL * 1000 * 1000 * 1000;

/// Asks the name servers of /etc/resolv.conf (c-ares) for the IPv4 and IPv6
/// addresses of |host|, by kDnsLookupNs from now, and gives them with |port|
/// set in each; or why there are none, naming the servers asked: the name is
/// unknown to them, or none of them answered. The hosts file is not read
/// here: the caller has looked there first. A termination signal during the
/// wait ends the run. The trace notes the question and the answer.
Result<std::vector<SocketAddress>> LookUpHost(const std::string& host, uint16_t port,
                                              ExitChain& exits, Trace& trace);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_DNS_LOOKUP_H_
