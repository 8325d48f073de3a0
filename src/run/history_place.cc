// The history's place follows the user: root's runs go to the system's log,
// everyone else's to their own state folder.
#include "run/history_place.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kavro {

namespace {

constexpr char kRootHistory[] = "/var/log/kavro-upgrade/history.jsonl";
// Starts with a slash because it is appended to a folder's path.
constexpr char kUserHistory[] = "/kavro-upgrade/history.jsonl";

}  // namespace

HistoryPlace FindHistoryPlace(const std::function<const char*(const char*)>& environment,
                              uid_t effective_user, const std::optional<std::string>& root) {
  const char* setting = environment("KAVRO_HISTORY");
  // Tested before the user, so it holds for root too; any other value is ignored.
  if (setting != nullptr && std::string_view(setting) == "off") {
    return {"", "KAVRO_HISTORY=off"};
  }
  if (effective_user == 0) {
    // No root differs from an empty one: "" leaves the path at /var/log itself.
    if (!root) return {"", "no folder for root's history"};
    return {*root + kRootHistory, ""};
  }
  const char* state = environment("XDG_STATE_HOME");
  // An empty or relative value falls through to HOME, so the path never depends on the working
  // directory.
  if (state != nullptr && state[0] == '/') return {std::string(state) + kUserHistory, ""};
  const char* home = environment("HOME");
  if (home != nullptr && home[0] == '/') {
    return {std::string(home) + "/.local/state" + kUserHistory, ""};
  }
  return {"", "neither XDG_STATE_HOME nor HOME names a folder"};
}

HistoryPlace MachineHistoryPlace(const std::optional<std::string>& root) {
  // The effective user decides, so a run under sudo counts as root's.
  return FindHistoryPlace([](const char* name) { return std::getenv(name); }, geteuid(), root);
}

}  // namespace kavro
