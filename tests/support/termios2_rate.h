// Line settings for tests that talk to a pseudo-terminal as the utility's
// serial layer does: any rate, 28800 included.
#ifndef KAVRO_TESTS_SUPPORT_TERMIOS2_RATE_H_
#define KAVRO_TESTS_SUPPORT_TERMIOS2_RATE_H_

#include <cstdint>

namespace kavro {

/// Sets the terminal |fd| raw (8 data bits, no parity, 1 stop bit, receiver
/// on, modem lines ignored) at |rate| bits per second in both directions.
/// False with errno set when the terminal refuses.
bool SetRawLineRate(int fd, uint32_t rate);

/// The output rate set on |fd|, or 0 with errno set.
uint32_t LineRate(int fd);

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_TERMIOS2_RATE_H_
