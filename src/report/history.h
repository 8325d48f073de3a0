// The history of runs: one JSON report a line, appended by every run that
// reached a modem, so that an owner can tell which modems were upgraded,
// when, and from which version to which.
#ifndef KAVRO_REPORT_HISTORY_H_
#define KAVRO_REPORT_HISTORY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "run/history_place.h"

namespace kavro {

/// The history is kept under this size: a line that would take it past
/// moves the file to its one older copy, PATH.1, first.
inline constexpr int64_t kHistoryLimit = int64_t{1} << 20;

/// Appends |line| (one JSON object, without a line end) and a line end to
/// |path|, holding the lock of its folder (flock) for the append and the
/// rotation together, so that runs side by side neither mix their lines nor
/// rotate twice. The file is opened with the safe opener (OpenNamedFile:
/// no planted link followed, a regular file of one name) and only appended
/// to; the folders that are missing are made (mode 0700, the last 0750 as
/// root). Empty on success, otherwise one line that names the file and the
/// reason.
std::string AppendHistory(const std::string& path, std::string_view line, bool as_root);

/// The history's lines, newest first: |path|'s, then PATH.1's. A missing
/// file is an empty history; for one that cannot be read the failure's
/// reason is one line that names the file and says why.
Result<std::vector<std::string>> ReadHistory(const std::string& path);

/// |report| (the run's JSON report) as a history line: the same object with
/// "time" (UTC, "2027-01-04T05:30:12Z") of |when| added.
std::string HistoryLine(const std::string& report, int64_t when);

}  // namespace kavro

#endif  // KAVRO_REPORT_HISTORY_H_
