// Only the kernel's termios2 here: it cannot share a file with <termios.h>.
#include "support/termios2_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kavro {

bool SetRawLineRate(int fd, uint32_t rate) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) < 0) return false;
  settings.c_iflag = 0;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  settings.c_ispeed = rate;
  settings.c_ospeed = rate;
  return ioctl(fd, TCSETS2, &settings) == 0;
}

uint32_t LineRate(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) < 0) return 0;
  return settings.c_ospeed;
}

}  // namespace kavro
