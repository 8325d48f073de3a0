// The statuses the campaign's promises name, each written once.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STATUSES_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STATUSES_H_

#include <set>
#include <string>

namespace kavro::soak {

using Statuses = std::set<int>;

// These all stay below 128, so none can be mistaken for a SignalStatus: SIGKILL, signal 9, gives
// 137, while a plain 9 is kRestartFailed.
inline constexpr int kSuccess = 0;
inline constexpr int kNoModem = 3;
inline constexpr int kModemMismatch = 4;
inline constexpr int kUploadFailed = 8;
inline constexpr int kRestartFailed = 9;
inline constexpr int kTempCreate = 10;
inline constexpr int kModemChecksum = 11;
inline constexpr int kComPortFail = 12;
inline constexpr int kComError = 13;
inline constexpr int kConsoleFailed = 106;
/// A run ended by |signal_number|.
inline int SignalStatus(int signal_number) { return 128 + signal_number; }

/// "0 8 9".
template <typename Numbers>
std::string Join(const Numbers& numbers) {
  std::string text;
  // The space goes in front of each number but the first, so {3, 12} gives "3 12"; no numbers give
  // an empty string.
  for (int n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STATUSES_H_
