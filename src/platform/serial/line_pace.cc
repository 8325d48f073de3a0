// Devices accept bytes faster than a line carries them: this schedule keeps
// "sent" meaning "on the line".
#include "platform/serial/line_pace.h"

#include <algorithm>

namespace kavro {

LinePace::LinePace(uint32_t rate, int line_factor) : rate_(rate) { SetLineFactor(line_factor); }

void LinePace::SetLineFactor(int line_factor) {
  // 8N1: a start bit, 8 data bits and a stop bit for every byte.
  line_rate_ = std::max<int64_t>(1, static_cast<int64_t>(rate_) * std::max(1, line_factor));
  byte_ns_ = std::max<int64_t>(1, (10LL * 1000000000 + line_rate_ / 2) / line_rate_);
  block_ =
      std::clamp(static_cast<size_t>(line_rate_ / 10 / kBlocksPerSecond), kMinBlock, kMaxBlock);
  lead_ns_ = std::max(kDefaultLeadNs, static_cast<int64_t>(block_) * byte_ns_);
  target_ = static_cast<size_t>((lead_ns_ + byte_ns_ - 1) / byte_ns_) + block_;
}

void LinePace::DeviceHolds(int64_t now_ns, size_t held) {
  if (held > NotYetCarried(now_ns)) line_free_ns_ = now_ns + static_cast<int64_t>(held) * byte_ns_;
}

size_t LinePace::Room(int64_t now_ns) const {
  size_t queued = NotYetCarried(now_ns);
  return queued < target_ ? target_ - queued : 0;
}

void LinePace::Handed(int64_t now_ns, size_t count) {
  line_free_ns_ = std::max(now_ns, line_free_ns_) + static_cast<int64_t>(count) * byte_ns_;
}

int64_t LinePace::RoomDueNs(int64_t now_ns, size_t count) const {
  // Room for |count| opens once no more than target - count bytes wait.
  size_t left = target_ - std::min(count, block_);
  return std::max(now_ns, line_free_ns_ - static_cast<int64_t>(left) * byte_ns_);
}

size_t LinePace::NotYetCarried(int64_t now_ns) const {
  if (line_free_ns_ <= now_ns) return 0;
  return static_cast<size_t>((line_free_ns_ - now_ns + byte_ns_ - 1) / byte_ns_);
}

}  // namespace kavro
