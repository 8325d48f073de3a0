// The pace at which a serial line carries bytes, and the schedule that hands
// a device no more than the line can have carried.
#ifndef KAVRO_PLATFORM_SERIAL_LINE_PACE_H_
#define KAVRO_PLATFORM_SERIAL_LINE_PACE_H_

#include <cstddef>
#include <cstdint>

namespace kavro {

/// How far ahead of the line output goes to a device by default. The port
/// wakes about twice a lead to hand the device more: a tenth of a second
/// keeps that to some twenty times a second, and the device always holds
/// enough for the line to go on even when the program is woken late.
inline constexpr int64_t kDefaultLeadNs = 100 * 1000 * 1000;

/// The line schedule of one port. Many devices (a pseudo-terminal, a USB
/// adapter, a network serial server) take bytes far faster than the line
/// carries them and hide them from the program; the schedule counts as
/// waiting every byte that the line has not yet had the time to carry (8N1:
/// 10 bits a byte), so that a drain lasts as long as the line needs on any
/// device. Bytes go to the device |lead_ns| ahead of the line so that it never
/// stands idle between two calls, and more follow once less than half of the
/// lead is left. Times are nanoseconds on CLOCK_MONOTONIC (MonotonicNs).
class LinePace {
 public:
  /// A line of |rate| bits per second times |line_factor| (a 2- or 4-times
  /// PC port).
  LinePace(uint32_t rate, int line_factor, int64_t lead_ns = kDefaultLeadNs);

  /// The line now runs |line_factor| times the programmed rate.
  void SetLineFactor(int line_factor);

  /// Bits per second on the line.
  int64_t line_rate() const { return line_rate_; }
  /// The line time of one byte.
  int64_t byte_ns() const { return byte_ns_; }
  int64_t lead_ns() const { return lead_ns_; }
  /// The most bytes a device that tells its own queue (TIOCOUTQ) is left
  /// holding at once: a little more than two leads' worth.
  size_t device_cap() const { return device_cap_; }

  /// True when the device is due more bytes at |now_ns|: less than half of
  /// the lead is left on it.
  bool Due(int64_t now_ns) const;
  /// How many bytes the device may have at |now_ns| (0 when it is not due):
  /// enough to fill the lead.
  size_t Allowed(int64_t now_ns) const;
  /// |count| bytes went to the device at |now_ns|; the line carries them
  /// after those it has already.
  void Handed(int64_t now_ns, size_t count);
  /// When the device is next due more bytes (|now_ns| or later).
  int64_t NextDueNs(int64_t now_ns) const;
  /// When the line will have carried every byte handed so far.
  int64_t line_free_ns() const { return line_free_ns_; }
  /// Bytes handed to the device that the line has not carried by |now_ns|.
  size_t NotYetCarried(int64_t now_ns) const;

 private:
  uint32_t rate_;
  int64_t lead_ns_;
  int64_t line_rate_ = 0;
  int64_t byte_ns_ = 1;
  size_t device_cap_ = 0;
  int64_t line_free_ns_ = 0;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_LINE_PACE_H_
