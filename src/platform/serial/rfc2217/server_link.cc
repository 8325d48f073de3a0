// The plain TCP stream to a serial server.
#include "platform/serial/rfc2217/server_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace kavro {

// Moves bytes over a socket it owns without blocking, and retries interrupted calls so that
// callers never see EINTR.
std::string ServerLink::FailureText(int error) const { return ErrorText(error); }

PlainLink::~PlainLink() {
  if (fd_ >= 0) close(fd_);
}

ssize_t PlainLink::Send(const uint8_t* at, size_t count) {
  ssize_t put;
  do {
    // Without MSG_NOSIGNAL, a vanished peer could raise SIGPIPE instead of giving EPIPE.
    put = send(fd_, at, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (put < 0 && errno == EINTR);
  // FlushWire's callers read errno after a failure, so zero must not leave it stale.
  if (put == 0) {
    errno = EAGAIN;
    return -1;
  }
  return put;
}

ssize_t PlainLink::Receive(uint8_t* at, size_t count) {
  ssize_t got;
  do {
    got = recv(fd_, at, count, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // Zero passes through: ReadSocket takes it as the stream's end.
  return got;
}

}  // namespace kavro
