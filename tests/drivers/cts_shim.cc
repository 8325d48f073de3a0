// Loaded into QEMU alone (LD_PRELOAD) for the 8250 cases. QEMU's tty backend
// asks the host device for the modem lines with TIOCMGET and shows the guest
// every line low when that fails, as it does on a pseudo-terminal; the
// guest's 8250 then never sends under RTS/CTS. A real modem raises CTS, DSR
// and DCD, so where the call fails this answers them high.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>

extern "C" int ioctl(int fd, unsigned long request, ...) {
  using Ioctl = int (*)(int, unsigned long, void*);
  static Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  int result = real(fd, request, argument);
  if (result != 0 && request == TIOCMGET && argument != nullptr) {
    *static_cast<int*>(argument) = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    return 0;
  }
  return result;
}
