// The pace at which a serial line carries bytes, and the schedule that hands
// a device whole blocks, no more than the line can have carried plus a lead.
#ifndef KAVRO_PLATFORM_SERIAL_LINE_PACE_H_
#define KAVRO_PLATFORM_SERIAL_LINE_PACE_H_

#include <cstddef>
#include <cstdint>

namespace kavro {

/// How far ahead of the line the device is kept at the least: when the port
/// wakes to hand over the next block, the device still holds this much line
/// time, so the line goes on even when the program is woken late.
inline constexpr int64_t kDefaultLeadNs = 100 * 1000 * 1000;
/// How many blocks the line carries a second: the port hands the device a
/// block at once and sleeps while the line carries about that much, so a
/// transfer wakes about this often at any rate (256 bytes a block at 38400
/// bit/s).
inline constexpr int64_t kBlocksPerSecond = 15;
/// The bounds of a block, whatever the rate: a slow line still gets enough
/// in one write to be worth the call, a fast one no more than fits well in
/// the port's queue beside the caller's next block.
inline constexpr size_t kMinBlock = 32;
inline constexpr size_t kMaxBlock = 1024;

/// The line schedule of one port. Many devices (a pseudo-terminal, a USB
/// adapter, a network serial server) take bytes far faster than the line
/// carries them and hide them from the program; others (a UART) drain a
/// byte or a FIFO's worth at a time. The schedule counts as waiting every
/// byte that the line has not yet had the time to carry (8N1: 10 bits a
/// byte), so that a drain lasts as long as the line needs on any device.
///
/// Output goes to the device in blocks: the device is topped up to a lead
/// and a block ahead of the line, and only once a block's worth of room has
/// opened, so that how often the device drains does not decide how often the
/// program writes. Both the block and the lead follow from the line's rate.
/// Times are nanoseconds on the port's clock.
class LinePace {
 public:
  /// A line of |rate| bits per second times |line_factor| (a 2- or 4-times
  /// PC port).
  LinePace(uint32_t rate, int line_factor);

  /// The line now runs |line_factor| times the programmed rate.
  void SetLineFactor(int line_factor);

  /// Bits per second on the line.
  int64_t line_rate() const { return line_rate_; }
  /// The line time of one byte.
  int64_t byte_ns() const { return byte_ns_; }
  /// The line time of the lead, at least kDefaultLeadNs and one block.
  int64_t lead_ns() const { return lead_ns_; }
  /// The bytes handed to the device at once: what the line carries in a
  /// kBlocksPerSecond'th of a second, between kMinBlock and kMaxBlock.
  size_t block() const { return block_; }
  /// The most bytes the device is given to hold at once: the lead and a
  /// block.
  size_t target() const { return target_; }
  /// The line time of one block.
  int64_t BlockNs() const { return static_cast<int64_t>(block_) * byte_ns_; }

  /// The device says it still holds |held| bytes for the line at |now_ns|.
  /// Where that is more than the schedule has not yet carried, the device is
  /// behind it (the modem holds CTS low, or drains slower than its rate): the
  /// line's last byte comes after those it holds.
  void DeviceHolds(int64_t now_ns, size_t held);
  /// How many more bytes the device may have at |now_ns|: up to the target.
  size_t Room(int64_t now_ns) const;
  /// |count| bytes went to the device at |now_ns|; the line carries them
  /// after those it has already.
  void Handed(int64_t now_ns, size_t count);
  /// When the device will have room for |count| more bytes (at most a
  /// block's worth are waited for): |now_ns| or later.
  int64_t RoomDueNs(int64_t now_ns, size_t count) const;
  /// When the line will have carried every byte handed so far.
  int64_t line_free_ns() const { return line_free_ns_; }
  /// Bytes handed to the device that the line has not carried by |now_ns|.
  size_t NotYetCarried(int64_t now_ns) const;

 private:
  uint32_t rate_;
  int64_t line_rate_ = 0;
  int64_t byte_ns_ = 1;
  int64_t lead_ns_ = kDefaultLeadNs;
  size_t block_ = kMinBlock;
  size_t target_ = 0;
  int64_t line_free_ns_ = 0;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_LINE_PACE_H_
