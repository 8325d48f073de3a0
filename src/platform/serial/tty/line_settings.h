// The kernel's settings of a serial line, kept apart from <termios.h>: the
// settings that allow any rate (termios2) come from <asm/termbits.h>, which
// cannot share a translation unit with it.
#ifndef KAVRO_PLATFORM_SERIAL_TTY_LINE_SETTINGS_H_
#define KAVRO_PLATFORM_SERIAL_TTY_LINE_SETTINGS_H_

#include <cstdint>

namespace kavro {

/// One device's line settings as the kernel holds them, opaque here.
struct LineSettings {
  alignas(8) unsigned char bytes[64];
};

/// ioctl(2), called again when a signal interrupted it.
int IoctlRetry(int fd, unsigned long request, void* argument);

/// Reads the settings of the device open on |fd|. False with errno set when
/// the call fails (ENOTTY: not a terminal device).
bool GetLineSettings(int fd, LineSettings& settings);
/// Applies |settings| at once, without waiting for output to drain.
bool PutLineSettings(int fd, const LineSettings& settings);

/// |found| made raw: 8 data bits, no parity, 1 stop bit, receiver on, modem
/// status lines ignored (they matter only through RTS/CTS flow control when
/// |rts_cts|), no character processing, |rate| bits per second in both
/// directions whatever its value, reads that return what has come.
LineSettings RawLineSettings(const LineSettings& found, uint32_t rate, bool rts_cts);
/// |settings| with RTS/CTS flow control switched on or off.
LineSettings WithRtsCts(const LineSettings& settings, bool rts_cts);

/// The rates of |settings| in bits per second (the input rate follows the
/// output rate when it is not set apart).
uint32_t OutputRate(const LineSettings& settings);
uint32_t InputRate(const LineSettings& settings);
bool HasRtsCts(const LineSettings& settings);
/// True for 8 data bits, no parity, 1 stop bit, receiver on, modem status
/// ignored, and no input, output or local processing of characters.
bool IsRaw8N1(const LineSettings& settings);
/// True when the two records hold the same settings.
bool SameLineSettings(const LineSettings& a, const LineSettings& b);

/// Discards what the kernel holds of the device's input.
bool DiscardDeviceInput(int fd);
/// Discards what the kernel holds of the device's output.
bool DiscardDeviceOutput(int fd);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_LINE_SETTINGS_H_
