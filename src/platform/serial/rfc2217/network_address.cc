// Parses serial server names and resolves them without NSS, which a static
// program cannot load.
#include "platform/serial/rfc2217/network_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavro {

namespace {

// The sizes are compared first because std::equal reads as many characters of |b| as |a| has.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // may give, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Dotted IPv4 addresses pass this test too; a colon does not, so IPv6 addresses need their
// brackets.
bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// A numeric address with |port|, or false when |text| is not one.
bool NumericAddress(const std::string& text, uint16_t port, SocketAddress& address) {
  // Zeroed storage leaves the fields not set below at 0. When the function returns false,
  // |address| holds no usable address.
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return true;
  }
  // Both families share this storage, so it starts from zeros again: the IPv6 flow information and
  // scope id must be 0.
  address = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool StartsWithScheme(std::string_view device, std::string_view scheme) {
  return device.size() >= scheme.size() &&
         SameIgnoringCase(device.substr(0, scheme.size()), scheme);
}

}  // namespace

bool IsNetworkPortName(std::string_view device) {
  return StartsWithScheme(device, kRfc2217Scheme) || IsTlsPortName(device);
}

bool IsTlsPortName(std::string_view device) { return StartsWithScheme(device, kRfc2217TlsScheme); }

// Splits the name into host and port without resolving anything; ResolveHost takes the result.
// Each failure returns at once with a reason in the user's words.
Result<NetworkPortName> ParseNetworkPortName(std::string_view device) {
  NetworkPortName name;
  if (!IsNetworkPortName(device)) {
    return Failure::Found("not an rfc2217:// or rfc2217s:// name");
  }
  name.tls = IsTlsPortName(device);
  std::string_view rest =
      device.substr(name.tls ? kRfc2217TlsScheme.size() : kRfc2217Scheme.size());
  std::string_view host;
  std::string_view port;
  // An IPv6 address has colons of its own, so the bracket decides where the host ends:
  // "[::1]:2217" has its ] at 4, which gives the host "::1" and the port "2217".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return Failure::Found("an IPv6 address without its closing ]");
    }
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.empty() || rest[0] != ':') {
      return Failure::Found("no :PORT after the address");
    }
    port = rest.substr(1);
    // Only the check matters here: the parsed bytes are dropped and the host is kept as text.
    in6_addr v6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return Failure::Found("\"" + std::string(host) + "\" in brackets is not an IPv6 address");
    }
  } else {
    // The last colon is taken, so an unbracketed "::1:2217" splits into "::1" and "2217", and the
    // colon left in the host gives it away below.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      return Failure::Found(
          "no :PORT after the host (rfc2217://HOST:PORT or rfc2217s://HOST:PORT)");
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Failure::Found("an IPv6 address must stand in brackets (rfc2217://[::1]:PORT)");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) {
      return Failure::Found(host.empty()
                                ? "no host name or address before :PORT"
                                : "a host name may hold only letters, digits, '-' and '.'");
    }
  }
  // all_of accepts an empty range, so emptiness is tested apart. With at most five digits, no sign
  // and no space, stoul below can neither throw nor overflow: the largest value is 99999.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failure::Found("the port must be a number from 1 to 65535");
  }
  unsigned long number = std::stoul(std::string(port));
  if (number < 1 || number > 65535) {
    return Failure::Found("the port must be a number from 1 to 65535");
  }
  name.host = std::string(host);
  name.port = static_cast<uint16_t>(number);
  return name;
}

// The port is left out, and a family other than IPv4 or IPv6 gives an empty text.
std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text,
              sizeof text);
  } else if (address.storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// A numeric host is answered without opening the hosts file. Otherwise every matching line adds
// its address, in file order and with duplicates kept; an empty result means that the name was not
// found, or that the file could not be read.
std::vector<SocketAddress> ResolveHost(const NetworkPortName& name, const std::string& hosts_path) {
  std::vector<SocketAddress> found;
  SocketAddress address;
  if (NumericAddress(name.host, name.port, address)) {
    found.push_back(address);
    return found;
  }
  // The program may be linked statically, where the system's resolver
  // libraries cannot be loaded: the hosts file is read here.
  std::ifstream hosts(hosts_path);
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string text;
    // Blank lines and lines holding only a comment have no first field.
    if (!(fields >> text)) continue;
    std::string alias;
    bool listed = false;
    while (fields >> alias) listed = listed || SameIgnoringCase(alias, name.host);
    // A listed line whose address inet_pton refuses is passed over, and the search goes on.
    if (listed && NumericAddress(text, name.port, address)) found.push_back(address);
  }
  return found;
}

}  // namespace kavro
