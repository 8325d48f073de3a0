// A crash must still remove what the run made, with only async-signal-safe
// calls.
#include "platform/process/crash_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace kavro {

namespace {

struct RememberedPath {
  char path[PATH_MAX];
  bool is_folder;
  unsigned long order;
  // Set last when remembering and cleared first when forgetting, so that a
  // handler that interrupts either never reads a half-written path.
  volatile sig_atomic_t in_use;
};

constexpr int kMaxRemembered = 8;
RememberedPath g_remembered[kMaxRemembered];
unsigned long g_next_order = 0;
// Set once before any crash can need it; a handler only reads it.
CrashReporter volatile g_reporter = nullptr;

}  // namespace

bool RememberForCrash(const std::string& path, bool is_folder) {
  if (path.empty() || path.size() >= sizeof(RememberedPath::path)) return false;
  for (RememberedPath& slot : g_remembered) {
    if (slot.in_use) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.is_folder = is_folder;
    slot.order = ++g_next_order;
    slot.in_use = 1;
    return true;
  }
  return false;
}

void ForgetForCrash(const std::string& path) {
  for (RememberedPath& slot : g_remembered) {
    if (slot.in_use && path == slot.path) slot.in_use = 0;
  }
}

void RemoveRememberedAfterCrash() {
  // Newest first: the files the run made in its folder go before the folder.
  for (;;) {
    RememberedPath* newest = nullptr;
    for (RememberedPath& slot : g_remembered) {
      if (slot.in_use && (newest == nullptr || slot.order > newest->order)) newest = &slot;
    }
    if (newest == nullptr) return;
    newest->in_use = 0;
    if (newest->is_folder) {
      rmdir(newest->path);
    } else {
      unlink(newest->path);
    }
  }
}

void SetCrashReporter(CrashReporter reporter) { g_reporter = reporter; }

void ReportCrash(int signal_number, bool during_critical_span) {
  CrashReporter reporter = g_reporter;
  if (reporter != nullptr) reporter(signal_number, during_critical_span);
}

}  // namespace kavro
