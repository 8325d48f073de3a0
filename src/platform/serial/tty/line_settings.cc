// The only place that speaks termios2: <termios.h> must stay out of here.
#include "platform/serial/tty/line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace kavro {

namespace {

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes));

termios2 Unpack(const LineSettings& settings) {
  termios2 t;
  std::memcpy(&t, settings.bytes, sizeof t);
  return t;
}

LineSettings Pack(const termios2& t) {
  LineSettings settings{};
  std::memcpy(settings.bytes, &t, sizeof t);
  return settings;
}

}  // namespace

int IoctlRetry(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

bool GetLineSettings(int fd, LineSettings& settings) {
  termios2 t;
  if (IoctlRetry(fd, TCGETS2, &t) < 0) return false;
  settings = Pack(t);
  return true;
}

bool PutLineSettings(int fd, const LineSettings& settings) {
  termios2 t = Unpack(settings);
  return IoctlRetry(fd, TCSETS2, &t) == 0;
}

LineSettings RawLineSettings(const LineSettings& found, uint32_t rate, bool rts_cts) {
  termios2 t = Unpack(found);
  t.c_iflag = 0;  // no break, parity, strip, CR/NL or XON/XOFF handling
  t.c_oflag = 0;
  t.c_lflag = 0;
  // HUPCL: should the program die without closing, the last close still
  // drops DTR and the modem leaves whatever state it was put in.
  t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL | BOTHER | (BOTHER << IBSHIFT);
  if (rts_cts) t.c_cflag |= CRTSCTS;
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  t.c_line = 0;  // N_TTY
  for (cc_t& c : t.c_cc) c = 0;
  // Non-blocking reads then give EAGAIN when nothing has come and 0 only at
  // a hangup.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Pack(t);
}

LineSettings WithRtsCts(const LineSettings& settings, bool rts_cts) {
  termios2 t = Unpack(settings);
  if (rts_cts) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  return Pack(t);
}

uint32_t OutputRate(const LineSettings& settings) { return Unpack(settings).c_ospeed; }

uint32_t InputRate(const LineSettings& settings) {
  termios2 t = Unpack(settings);
  if (((t.c_cflag >> IBSHIFT) & CBAUD) == B0) return t.c_ospeed;
  return t.c_ispeed;
}

bool HasRtsCts(const LineSettings& settings) { return (Unpack(settings).c_cflag & CRTSCTS) != 0; }

bool IsRaw8N1(const LineSettings& settings) {
  termios2 t = Unpack(settings);
  const tcflag_t kCflagMask = CSIZE | PARENB | CSTOPB | CREAD | CLOCAL;
  return (t.c_cflag & kCflagMask) == (CS8 | CREAD | CLOCAL) &&
         (t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                       INPCK)) == 0 &&
         (t.c_oflag & OPOST) == 0 && (t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) == 0;
}

bool SameLineSettings(const LineSettings& a, const LineSettings& b) {
  termios2 x = Unpack(a);
  termios2 y = Unpack(b);
  return x.c_iflag == y.c_iflag && x.c_oflag == y.c_oflag && x.c_cflag == y.c_cflag &&
         x.c_lflag == y.c_lflag && x.c_line == y.c_line &&
         std::memcmp(x.c_cc, y.c_cc, sizeof x.c_cc) == 0 && OutputRate(a) == OutputRate(b) &&
         InputRate(a) == InputRate(b);
}

bool DiscardDeviceInput(int fd) { return ioctl(fd, TCFLSH, TCIFLUSH) == 0; }

bool DiscardDeviceOutput(int fd) { return ioctl(fd, TCFLSH, TCOFLUSH) == 0; }

}  // namespace kavro
