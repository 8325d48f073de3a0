// Where the history of runs is kept: below the report that writes it, so
// that the list of the run's own files can name it too.
#ifndef KAVRO_RUN_HISTORY_PLACE_H_
#define KAVRO_RUN_HISTORY_PLACE_H_

#include <sys/types.h>

#include <functional>
#include <optional>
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
/// variable (getenv); |root| stands before /var/log, and without one root
/// keeps no history.
HistoryPlace FindHistoryPlace(const std::function<const char*(const char*)>& environment,
                              uid_t effective_user,
                              const std::optional<std::string>& root = std::string());
/// The same for this process, root's history under |root|.
HistoryPlace MachineHistoryPlace(const std::optional<std::string>& root);

/// The folder that root's history lies under: "" for the machine's own
/// /var/log. Not in the library: each program defines it beside its main,
/// as ProgramTrustFolders. kavro-upgrade's gives ""; only the tests' build of
/// the program, which is never installed, gives another, or none.
std::optional<std::string> ProgramHistoryRoot();

}  // namespace kavro

#endif  // KAVRO_RUN_HISTORY_PLACE_H_
