// A serial server's telnet session inside TLS, so that nobody on the path
// can read or change the firmware on its way to the modem.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_TLS_LINK_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_TLS_LINK_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/serial/rfc2217/server_link.h"
#include "platform/serial/rfc2217/tls_settings.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kavro {

class ExitChain;
class Trace;

/// How long the TLS handshake may take from the connection on.
inline constexpr int64_t kTlsHandshakeNs = 10LL * 1000 * 1000 * 1000;

/// What the handshake learnt of the server, for the trace and the report.
struct TlsPeer {
  std::string version;  // "TLSv1.3"
  std::string cipher;   // "TLS_AES_256_GCM_SHA384"
  std::string subject;  // the server certificate's subject, "CN=modem-server"
  std::string issuer;   // its issuer's
};

/// A TLS client (TLS 1.2 or later, OpenSSL) on the program's own socket.
/// There is no way to skip the check of the server's certificate.
class TlsLink : public ServerLink {
 public:
  /// Takes the connected non-blocking socket |fd| (closing it on failure)
  /// and runs the handshake by |deadline_ns| (MonotonicNs). The server's
  /// certificate must verify against the CAs of |settings|.ca (the system's
  /// store, kSystemCaFolder, when not set) and bear |host|, or |settings|.name
  /// when set (a name for a server given by its address). |settings|.cert and
  /// .key give the client's certificate, when the server asks for one; a key
  /// file that other users can read leaves a warning in |exits|. Fails with
  /// a reason in the user's words: a CA, certificate or key file that
  /// cannot be used, an unknown CA, a certificate for another name, expired
  /// or not yet valid, a server that speaks no TLS or refuses the handshake,
  /// a handshake unfinished by the deadline. A termination signal during the
  /// wait ends the run. The trace notes the version, the cipher and the
  /// server's subject.
  static Result<std::unique_ptr<TlsLink>> Handshake(int fd, const std::string& host,
                                                    const TlsSettings& settings,
                                                    int64_t deadline_ns, ExitChain& exits,
                                                    Trace& trace);
  ~TlsLink() override;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  int fd() const override { return fd_; }
  /// Bytes that TLS has taken count as sent: a record that the socket could
  /// take only in part is finished by the next call, which takes nothing new
  /// until it is.
  ssize_t Send(const uint8_t* at, size_t count) override;
  ssize_t Receive(uint8_t* at, size_t count) override;
  /// Decrypted bytes, or part of a record, wait in the library.
  bool Pending() const override;
  /// Works out from the socket's unacknowledged bytes which records the
  /// server has not had yet, and counts their bytes, with those of a record
  /// not yet wholly on the socket.
  long Unsent() override;
  /// For EPROTO, what broke the stream: an alert from the server (one that
  /// refuses the client's certificate says so) or a bad record.
  std::string FailureText(int error) const override;
  /// ser2net checks a client certificate once the handshake is over, and
  /// closes the line without a word when it refuses it (or wants one); it
  /// does so too when another client has the port.
  std::string EarlyCloseText() const override;

  const TlsPeer& peer() const { return peer_; }

 private:
  TlsLink(int fd, SSL_CTX* context, SSL* ssl, TlsSettings settings);
  // errno for the library's failure |result| of SSL_read or SSL_write;
  // remembers what broke the stream.
  int Failure(int result);

  // A record on the socket: where it ends there, and how many bytes taken
  // by Send it completes.
  struct Record {
    uint64_t wire_end;
    uint64_t taken_end;
  };

  int fd_;
  SSL_CTX* context_;
  SSL* ssl_;
  TlsSettings settings_;
  TlsPeer peer_;
  std::vector<uint8_t> unfinished_;  // a record's bytes that the socket took only in part
  uint64_t taken_ = 0;               // bytes taken by Send
  uint64_t arrived_ = 0;             // of those, in records the server has acknowledged
  std::deque<Record> records_;
  std::string failure_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_TLS_LINK_H_
