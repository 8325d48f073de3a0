// Debian's dnsmasq as the only name server a test's program meets: on a
// loopback address of the test's own, answering from a hosts file alone.
#ifndef KAVRO_TESTS_SUPPORT_NAME_SERVER_H_
#define KAVRO_TESTS_SUPPORT_NAME_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavro {

/// 127.|base|.X.Y with X and Y from this process's id, so that tests and
/// campaign runs side by side do not meet.
std::string LoopbackAddress(int base);

/// The prefix of a command that runs a program in a mount namespace of its
/// own where |resolv_conf| and |hosts| stand as /etc/resolv.conf and
/// /etc/hosts (util-linux's unshare; needs root). The program's path and
/// arguments follow it.
std::vector<std::string> InMountNamespace(const std::string& resolv_conf, const std::string& hosts);

/// True when this process can make such a namespace and start dnsmasq.
bool CanServeNames();

class NameServer {
 public:
  /// Starts dnsmasq on |address| port 53 with its files in |dir|: it knows
  /// the names of |hosts| (a hosts file's text) and answers NXDOMAIN for
  /// every other. Returns once it listens, or after 10 s (Listening says).
  NameServer(const std::string& dir, const std::string& address, const std::string& hosts);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool Listening() const;
  /// dnsmasq's record of the questions it was asked.
  std::string Log() const;

 private:
  std::string address_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_NAME_SERVER_H_
