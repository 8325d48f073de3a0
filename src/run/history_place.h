// Where the history of runs is kept: below the report that writes it, so
// that the list of the run's own files can name it too.
#ifndef KAVRO_RUN_HISTORY_PLACE_H_
#define KAVRO_RUN_HISTORY_PLACE_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace kavro {

/// Where the history goes, or why nowhere.
struct HistoryPlace {
  std::string path;  // empty: no history is kept
  std::string why_none;
  bool on() const { return !path.empty(); }
};

/// The history's file: as root /var/log/kavro-upgrade/history.jsonl;
/// otherwise $XDG_STATE_HOME/kavro-upgrade/history.jsonl, or
/// $HOME/.local/state/... where XDG_STATE_HOME is unset, empty or not an
/// absolute path. KAVRO_HISTORY=off keeps none. |environment| reads a
/// variable (getenv); |test_root| stands before /var/log (the test build's
/// KAVRO_TEST_TRUST_ROOT; empty otherwise).
HistoryPlace FindHistoryPlace(const std::function<const char*(const char*)>& environment,
                              uid_t effective_user, const std::string& test_root = {});
/// The same for this process.
HistoryPlace MachineHistoryPlace();

}  // namespace kavro

#endif  // KAVRO_RUN_HISTORY_PLACE_H_
