// Devices accept bytes faster than a line carries them: this schedule keeps
// "sent" meaning "on the line".
#include "platform/serial/line_pace.h"

#include <algorithm>

namespace kavro {

LinePace::LinePace(uint32_t rate, int line_factor, int64_t lead_ns)
    : rate_(rate), lead_ns_(lead_ns) {
  SetLineFactor(line_factor);
}

void LinePace::SetLineFactor(int line_factor) {
  // 8N1: a start bit, 8 data bits and a stop bit for every byte.
  line_rate_ = static_cast<int64_t>(rate_) * std::max(1, line_factor);
  byte_ns_ = std::max<int64_t>(1, (10LL * 1000000000 + line_rate_ / 2) / line_rate_);
  device_cap_ = 2 * static_cast<size_t>(lead_ns_ / byte_ns_ + 1) + 16;
}

bool LinePace::Due(int64_t now_ns) const {
  return std::max(now_ns, line_free_ns_) - now_ns <= lead_ns_ / 2;
}

size_t LinePace::Allowed(int64_t now_ns) const {
  if (!Due(now_ns)) return 0;
  int64_t start = std::max(now_ns, line_free_ns_);
  return static_cast<size_t>((now_ns + lead_ns_ - start) / byte_ns_) + 1;
}

void LinePace::Handed(int64_t now_ns, size_t count) {
  line_free_ns_ = std::max(now_ns, line_free_ns_) + static_cast<int64_t>(count) * byte_ns_;
}

int64_t LinePace::NextDueNs(int64_t now_ns) const {
  return std::max(now_ns, line_free_ns_ - lead_ns_ / 2);
}

size_t LinePace::NotYetCarried(int64_t now_ns) const {
  if (line_free_ns_ <= now_ns) return 0;
  return static_cast<size_t>((line_free_ns_ - now_ns + byte_ns_ - 1) / byte_ns_);
}

}  // namespace kavro
