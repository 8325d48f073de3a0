// The byte stream that carries a serial server's telnet session: a TCP
// connection as it is, or the same connection inside TLS.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_SERVER_LINK_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_SERVER_LINK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

/// A connected, non-blocking stream to a serial server, which it closes as
/// it goes. The real links are PlainLink and TlsLink (tls_link.h).
class ServerLink {
 public:
  virtual ~ServerLink() = default;

  /// The socket, which the port polls for input, room and the end.
  virtual int fd() const = 0;
  /// Like send(2): the bytes taken (at least 1), or -1 with errno (EAGAIN:
  /// no room now; EPIPE or ECONNRESET: the server has gone; EPROTO: the
  /// stream is broken, FailureText says how).
  virtual ssize_t Send(const uint8_t* at, size_t count) = 0;
  /// Like recv(2): the bytes read, 0 at the end of the stream, or -1 with
  /// errno as Send.
  virtual ssize_t Receive(uint8_t* at, size_t count) = 0;
  /// True when received bytes wait inside the link, where polling the
  /// socket cannot see them: Receive again before the next poll.
  virtual bool Pending() const { return false; }
  /// Bytes taken by Send that have not yet reached the server (the socket's
  /// unsent and unacknowledged bytes, in the stream's own bytes), or -1 when
  /// the link cannot tell.
  virtual long Unsent() { return -1; }
  /// What a failure of Send or Receive with |error| means, in the user's
  /// words.
  virtual std::string FailureText(int error) const;
  /// What it means that the server closed or reset the connection before
  /// the telnet session began, where the link knows more than that; empty
  /// otherwise.
  virtual std::string EarlyCloseText() const { return {}; }
};

/// A TCP connection as it is.
class PlainLink : public ServerLink {
 public:
  explicit PlainLink(int fd) : fd_(fd) {}
  ~PlainLink() override;
  PlainLink(const PlainLink&) = delete;
  PlainLink& operator=(const PlainLink&) = delete;

  int fd() const override { return fd_; }
  ssize_t Send(const uint8_t* at, size_t count) override;
  ssize_t Receive(uint8_t* at, size_t count) override;

 private:
  int fd_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_SERVER_LINK_H_
