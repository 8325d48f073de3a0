// Debian's ser2net as a serial server for end-to-end tests: one connection
// that offers a simulated modem's line over RFC 2217 on 127.0.0.1.
#ifndef KAVRO_TESTS_SUPPORT_SER2NET_H_
#define KAVRO_TESTS_SUPPORT_SER2NET_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/spawned.h"

namespace kavro {

/// A port on 127.0.0.1 that no server answers on. Refusing: a socket bound
/// to it that never listens, so that every connection is refused and nothing
/// else takes the port meanwhile. Silent: a socket that listens, so that the
/// system completes every connection, and never says a word.
class LoopbackPort {
 public:
  enum Kind { kRefusing, kSilent };
  explicit LoopbackPort(Kind kind);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// A TCP socket that listens on 127.0.0.1 and a port the system chose, which
/// it puts in |port|: for a test's own server or proxy. Throws
/// std::runtime_error.
int ListenOnLoopback(uint16_t& port);
/// A TCP connection to 127.0.0.1:|port|; -1 when it cannot be made.
int ConnectToLoopback(uint16_t port);

/// How ser2net serves the line.
struct Ser2netOptions {
  /// The options of a TLS layer under telnet, "key=K,cert=C" with
  /// ",clientauth" to ask for a client certificate; plain when empty.
  std::string tls;
  /// Where clientauth looks for <name>/allowed_certs.
  std::string authdir;
  /// The address it listens on: 127.0.0.1 or ::1.
  std::string address = "127.0.0.1";
};

class TestCa;

/// ser2net's TLS layer with the certificate |name| of |ca|; with
/// |clientauth| it asks for a client certificate, which |ca| must have signed.
Ser2netOptions TlsServer(const TestCa& ca, const std::string& name, bool clientauth = false);

class Ser2net {
 public:
  /// Starts ser2net in the foreground with a configuration of its own in a
  /// fresh folder: RFC 2217 on |options|.address and a free port, the line
  /// |device| at 38400 8N1 with the modem lines ignored. Returns once the
  /// port listens. Throws std::runtime_error, with ser2net's output, when it
  /// does not come up within a few seconds.
  explicit Ser2net(const std::string& device, const Ser2netOptions& options = {});
  /// Kills ser2net if it still runs and removes its folder.
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  uint16_t port() const { return port_; }
  /// "rfc2217://127.0.0.1:PORT", "rfc2217s://" with TLS, "[::1]" for ::1.
  std::string url() const;
  /// Ends it with SIGTERM, and SIGKILL when it is still there after 3 s.
  void Stop();
  /// Ends it at once with SIGKILL: every connection is reset.
  void Kill();
  /// What ser2net wrote so far.
  std::string Output() const;
  /// True when ser2net holds a connection from a client now.
  bool Connected() const;
  /// Sends |signal_number| to ser2net (SIGSTOP: a server that hangs; SIGCONT
  /// lets it go on).
  void Signal(int signal_number);

 private:
  Spawned process_;
  Ser2netOptions options_;
  uint16_t port_ = 0;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_SER2NET_H_
