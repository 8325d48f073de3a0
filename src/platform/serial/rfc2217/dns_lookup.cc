// The look-up of a serial server's name through c-ares, linked into the
// program, on the one sleeping wait of the platform.
#include "platform/serial/rfc2217/dns_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

// Each server is asked twice, a second and then two; a server that refuses
// at once (nothing listens there) is passed at once.
constexpr int kTryTimeoutMs = 1000;
// With two silent servers the tries would take 1 + 1 + 2 + 2 = 6 s, more than the 5 s of
// kDnsLookupNs, so the deadline in LookUpHost can end a look-up before its tries run out.
constexpr int kTries = 2;

// Lives on the stack of LookUpHost while c-ares holds a pointer to it, so the wait there may end
// only once |done| is set.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SocketAddress> addresses;
};

// c-ares calls this from within ares_getaddrinfo, ares_process_fd or ares_cancel, on the caller's
// stack. A failed look-up brings a null |result|, and then only the status is kept.
void Answered(void* argument, int status, int, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(argument);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    // LookUpHost writes the port into every address that is not AF_INET as if it were IPv6, so no
    // other family may get into the list.
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
    SocketAddress address;
    size_t length = std::min(static_cast<size_t>(node->ai_addrlen), sizeof address.storage);
    std::memcpy(&address.storage, node->ai_addr, length);
    address.length = static_cast<socklen_t>(length);
    lookup->addresses.push_back(address);
  }
  // The callback owns |result|; the addresses were copied out above, so nothing points into it any
  // more.
  ares_freeaddrinfo(result);
}

// "127.53.1.7, ::1": the servers the channel asks.
std::string ServersText(ares_channel channel) {
  ares_addr_node* servers = nullptr;
  if (ares_get_servers(channel, &servers) != ARES_SUCCESS) return "?";
  std::string text;
  for (const ares_addr_node* server = servers; server != nullptr; server = server->next) {
    // The "?" stays when inet_ntop cannot write the address.
    char address[INET6_ADDRSTRLEN] = "?";
    inet_ntop(server->family, &server->addr, address, sizeof address);
    text += (text.empty() ? "" : ", ") + std::string(address);
  }
  // ares_get_servers allocates the list for the caller, and it must go back through c-ares's own
  // free.
  ares_free_data(servers);
  return text.empty() ? "none" : text;
}

// A channel that asks the name servers of /etc/resolv.conf only, each
// kTries times, or why there is none.
Result<ares_channel> OpenChannel() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options options{};
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  // The name servers only: the caller has read the hosts file.
  char lookups[] = "b";
  options.lookups = lookups;
  ares_channel channel = nullptr;
  int status =
      ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (status == ARES_SUCCESS) return channel;
  return Failure::Found(std::string("the name servers of /etc/resolv.conf cannot be asked: ") +
                        ares_strerror(status));
}

// The sockets the channel waits on, as |watch| for the wait; their count.
size_t WatchedSockets(ares_channel channel, pollfd (&watch)[ARES_GETSOCK_MAXNUM]) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
  size_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                      (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
    if (events == 0) continue;
    watch[count++] = {sockets[i], events, 0};
  }
  return count;
}

// When the channel next wants to run: its own timeout, by |deadline|.
int64_t NextWake(ares_channel channel, int64_t deadline) {
  timeval most{};
  timeval wait{};
  int64_t now = MonotonicNs();
  int64_t left = std::max<int64_t>(deadline - now, 0);
  most.tv_sec = static_cast<time_t>(left / 1000000000);
  most.tv_usec = static_cast<suseconds_t>(left % 1000000000 / 1000);
  const timeval* next = ares_timeout(channel, &most, &wait);
  return std::min<int64_t>(deadline, now + static_cast<int64_t>(next->tv_sec) * 1000000000 +
                                         static_cast<int64_t>(next->tv_usec) * 1000);
}

// Hands the channel what the wait found on its |count| sockets.
void ProcessReady(ares_channel channel, const pollfd* watch, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ares_socket_t readable =
        (watch[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? watch[i].fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (watch[i].revents & POLLOUT) != 0 ? watch[i].fd : ARES_SOCKET_BAD;
    if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) {
      ares_process_fd(channel, readable, writable);
    }
  }
}

// Runs the channel on the platform's one sleeping wait until |lookup| is
// answered or |deadline| passes; true when it ran out of time.
bool AwaitAnswer(ares_channel channel, const Lookup& lookup, int64_t deadline, ExitChain& exits) {
  while (!lookup.done) {
    pollfd watch[ARES_GETSOCK_MAXNUM];
    const size_t count = WatchedSockets(channel, watch);
    int ready = WaitReady(watch, count, NextWake(channel, deadline));
    exits.CheckSignals();
    if (ready > 0) {
      ProcessReady(channel, watch, count);
    } else {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (!lookup.done && MonotonicNs() >= deadline) {
      ares_cancel(channel);
      return true;
    }
  }
  return false;
}

// Sets |port| in each address; the addresses as text ("127.0.0.1:2217, ...").
std::string WithPort(std::vector<SocketAddress>& addresses, uint16_t port) {
  std::string found;
  for (SocketAddress& address : addresses) {
    if (address.storage.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
    found += (found.empty() ? "" : ", ") + AddressText(address);
  }
  return found;
}

// Why |shown| has no address, in the user's words, for the look-up's
// |status| (ARES_ETIMEOUT when it ran out of time).
std::string FailureText(int status, const std::string& servers, const std::string& shown) {
  switch (status) {
    case ARES_SUCCESS:
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "unknown host: the name servers (" + servers + ") know no address for " + shown +
             " (nor does /etc/hosts)";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
      return "the DNS server cannot be reached: none of the name servers of "
             "/etc/resolv.conf (" +
             servers + ") answered within " + std::to_string(kDnsLookupNs / 1000000000) +
             " s, so " + shown + " could not be looked up";
    default:
      return "the name servers (" + servers + ") could not look up " + shown + ": " +
             ares_strerror(status);
  }
}

}  // namespace

Result<std::vector<SocketAddress>> LookUpHost(const std::string& host, uint16_t port,
                                              ExitChain& exits, Trace& trace) {
  const int64_t deadline = MonotonicNs() + kDnsLookupNs;
  // Declared before the channel: destroying the channel answers a question
  // still open, into |lookup|.
  Lookup lookup;
  Result<ares_channel> opened = OpenChannel();
  if (!opened) return Failure::Found(opened.failure().reason, host);
  ares_channel channel = *opened;
  // A signal ends the wait by unwinding through here: the channel goes too.
  const std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> owned(
      channel, ares_destroy);
  const std::string servers = ServersText(channel);
  const std::string shown = VisibleText(host);
  trace.Note("dns: asking " + servers + " for " + shown);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service name: that would be looked up through NSS.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, Answered, &lookup);
  const bool out_of_time = AwaitAnswer(channel, lookup, deadline, exits);
  if (!out_of_time && lookup.status == ARES_SUCCESS && !lookup.addresses.empty()) {
    trace.Note("dns: " + shown + " is " + WithPort(lookup.addresses, port));
    return std::move(lookup.addresses);
  }
  std::string failure = FailureText(out_of_time ? ARES_ETIMEOUT : lookup.status, servers, shown);
  trace.Note("dns: " + failure);
  return Failure::Found(std::move(failure), host);
}

}  // namespace kavro
