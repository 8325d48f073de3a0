// A COM port on a serial server (a terminal server, a Linux box running
// ser2net), reached over TCP with telnet's com port control (RFC 2217),
// plain or inside TLS.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_RFC2217_PORT_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_RFC2217_PORT_H_

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/serial/paced_port.h"
#include "platform/serial/rfc2217/server_link.h"
#include "platform/serial/rfc2217/telnet_codec.h"
#include "platform/serial/rfc2217/tls_link.h"

namespace kavro {

/// How long the open waits for the server: the connection, the telnet
/// negotiation and the answer to the line settings together.
inline constexpr int64_t kNetworkOpenNs = 5LL * 1000 * 1000 * 1000;
/// The whole open of a port on a serial server ends within this, whatever the
/// server does: the name's look-up (kDnsLookupNs), the TLS handshake
/// (kTlsHandshakeNs) and kNetworkOpenNs for the rest, one after the other.
/// A server that drops the connection during the open is tried again only
/// within it, however long each handshake takes.
inline constexpr int64_t kServerOpenMostNs = 20LL * 1000 * 1000 * 1000;
/// During a transfer the port asks the server for its line's rate this
/// often; a server that then gives no answer to it for kServerSilenceNs has
/// stopped, and the line is lost, whatever else it sends (a proxy's telnet
/// NOP keeps nothing alive).
inline constexpr int64_t kServerQueryNs = 2LL * 1000 * 1000 * 1000;
inline constexpr int64_t kServerSilenceNs = 5LL * 1000 * 1000 * 1000;

/// One open port on a serial server (PacedPort: its queues and pace). Line
/// data goes as telnet binary data with 0xFF doubled; the line settings,
/// flow control, DTR, RTS and the input flush are com port commands. A
/// command the server leaves unanswered for a moment counts as one it does
/// not support: the trace says so and the port goes on. The server's UART
/// does the RTS/CTS flow control; the port never holds its output for a CTS
/// the server reports (or does not). When the server closes or resets the
/// connection, the port is lost as a device that hangs up. So it is when,
/// during a transfer (WatchFarEnd), the server leaves the rate query
/// unanswered for kServerSilenceNs: the socket's buffers would take the
/// line's bytes for a server that has stopped for minutes, and the modem
/// never see them; what else comes meanwhile (a proxy's telnet NOP) shows
/// nothing of the line. A malformed answer to the rate at the open fails it,
/// named as malformed.
class Rfc2217Port : public PacedPort {
 public:
  /// Connects to the server that |request|'s device ("rfc2217://HOST:PORT",
  /// or "rfc2217s://HOST:PORT" inside TLS: TlsLink, with the settings of
  /// TlsSettingsFor) names and
  /// sets its line to |rate| 8N1, without flow control, DTR and RTS raised,
  /// its received data purged. The rate the server answers must lie within
  /// 1% of |rate|. A HOST that is no address is looked for in |hosts_path|,
  /// then in the domain name system (LookUpHost). Fails, the reason naming
  /// the host and port, when the name is bad, the host unknown (or
  /// no name server answers), the connection refused, the TLS handshake
  /// fails, the server is silent for kNetworkOpenNs, or it refuses binary
  /// data or com port control, and by kServerOpenMostNs from the call at the
  /// latest. A termination signal during the wait ends the run.
  static Result<std::unique_ptr<Rfc2217Port>> Open(const PortRequest& request,
                                                   const std::string& hosts_path = "/etc/hosts");
  /// For a port inside TLS: connects and makes the handshake, then closes,
  /// so that a listing can show the server's certificate without using its
  /// line. The peer, or why there is none.
  static Result<TlsPeer> TryTls(const PortRequest& request,
                                const std::string& hosts_path = "/etc/hosts");
  ~Rfc2217Port() override;

  /// What the TLS handshake learnt of the server; nothing for a plain port.
  const std::optional<TlsPeer>& tls_peer() const { return tls_peer_; }

  /// Hardware flow control on the server's UART when either option is set.
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override;
  void SetDtr(bool raised) override;
  void SetRts(bool raised) override;
  /// While on, the server is asked for its line's rate every kServerQueryNs
  /// as line data goes out; no answer to that for kServerSilenceNs
  /// loses the line (a server that has stopped, or one whose own line is
  /// held so long that it no longer reads).
  void WatchFarEnd(bool on) override;

  /// Lowers DTR and RTS and closes the connection.
  void Shut();

 protected:
  int DeviceFd() const override { return link_ ? link_->fd() : -1; }
  ssize_t DeviceRead(uint8_t* at, size_t count) override;
  ssize_t DeviceWrite(const uint8_t* at, size_t count) override;
  /// What the link can tell of its bytes that have not reached the server.
  long DeviceOutputQueue() override { return link_ ? link_->Unsent() : -1; }
  void DiscardDeviceInput() override;
  std::string HangUpText() const override;
  /// TLS keeps what it has decrypted out of the socket's readiness, and a
  /// read is where a silent server is noticed.
  bool PollShowsAllInput() const override { return false; }
  bool IsHangUpError(int error) const override {
    return error == ECONNRESET || error == EPIPE || (silent_ && error == ETIMEDOUT);
  }
  std::string DeviceErrorText(int error) const override {
    return link_ ? link_->FailureText(error) : PacedPort::DeviceErrorText(error);
  }

 private:
  Rfc2217Port(const PortRequest& request, std::unique_ptr<ServerLink> link, std::string where);

  // The telnet negotiation and the line settings.
  Result<void> Negotiate(int64_t deadline_ns);
  // A step of the open: waits for the server's bytes by |deadline_ns| and
  // reads them. Fails when the server has gone or refused, or the deadline
  // has passed; |waiting_for| says what the open waited for.
  Result<void> OpenStep(int64_t deadline_ns, const char* waiting_for);
  // Line data before any telnet command: the server speaks something else
  // (a TLS proxy to another service, a raw TCP port). That is what the user
  // must hear, whether it then closes (|then|) or falls silent, and trying
  // again would change nothing. Nothing once telnet has come first.
  std::optional<std::string> NoTelnet(const char* then);
  // Reads what the socket has and decodes it; false at the end of the
  // stream or on a failure (errno; 0 for the end).
  bool ReadSocket();
  // Sends a com port command and traces it.
  void Control(uint8_t command, std::string_view value);
  // Queues telnet bytes that are not line data and sends what the socket
  // takes. False on a failure of the socket (errno).
  bool QueueWire(const std::string& bytes);
  bool FlushWire();
  void Handle(const std::vector<telnet::Event>& events);
  void Note(const std::string& text);

  ExitChain& exit_chain_;
  std::unique_ptr<ServerLink> link_;
  std::optional<TlsPeer> tls_peer_;
  std::string where_;  // "127.0.0.1 port 7001"
  telnet::Codec codec_;
  std::string data_in_;   // line data decoded, not yet taken
  std::string wire_out_;  // telnet bytes the socket has not taken yet
  bool ended_ = false;    // the server closed its side
  int read_error_ = 0;
  bool refused_ = false;  // the server refused binary data or com port control
  std::string refusal_;
  uint32_t answered_rate_ = 0;
  bool rate_answered_ = false;
  std::string rate_malformed_;  // what was wrong with an answer to SET-BAUDRATE
  std::vector<std::string> setting_faults_;
  bool hardware_flow_ = false;
  bool opened_ = false;         // the open has finished
  int64_t query_sent_ns_ = -1;  // when the unanswered rate query went, -1: none
  int64_t next_query_ns_ = 0;   // the next query goes no earlier
  bool silent_ = false;         // the server answered nothing for kServerSilenceNs
  bool watching_ = false;       // WatchFarEnd is on
  bool dropped_ = false;        // the server ended the connection during the open
  bool telnet_seen_ = false;    // the server has sent a telnet command
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_RFC2217_PORT_H_
