// Reads the line rate with termios2, which cannot share a file with
// <termios.h>.
#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace modem_sim {

kavro::Result<uint32_t> ReadLineRate(int fd) {
  termios2 settings{};
  int result;
  do {
    result = ioctl(fd, TCGETS2, &settings);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return kavro::Failure::OfCall("ioctl", "TCGETS2", errno);
  // The kernel fills c_ospeed for the classic Bxxx rates as well as for
  // BOTHER, so it is the rate whichever way the program set it.
  return settings.c_ospeed;
}

}  // namespace modem_sim
