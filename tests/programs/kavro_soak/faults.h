// The campaign's faults, one row each: its name, its side, how it is drawn,
// when and how it strikes, and the statuses it allows. A new fault is a row
// in faults.cc and, when it strikes at a moment, its strike in strike.cc.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_FAULTS_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_FAULTS_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "status/status.h"

namespace kavro::soak {

/// Statuses by their number, named from the status table where written.
using Statuses = std::set<int>;
/// "8 (upload_failed) 9 (restart_failed)".
std::string StatusNames(const Statuses& statuses);

struct Drawn;
class Drawing;
struct Scene;
struct Seen;

/// Where a fault comes from. A run has at most one fault of each side.
enum class Side { kNone, kModem, kProcess, kMachine, kNetwork };
const char* SideName(Side side);

/// What a fault's delay counts from.
enum class Cue {
  kNone,          // no moment: the fault works from the run's start (modem flags, a small disk)
  kBeforeStart,   // strikes once, before the program starts
  kStart,         // the program's start
  kDownload,      // the loader's screen
  kPortAnswered,  // the answer to the port question
};

/// What a fault needs of the run, and what it does to the run's other promises.
enum Trait : unsigned {
  kNeedsRoot = 1 << 0,       // drawn only as root (a tmpfs of its own)
  kServer = 1 << 1,          // COM 1 on a serial server
  kRelay = 1 << 2,           // and a relay in front of the server that can reset the connection
  kLogMode = 1 << 3,         // standard output to a pipe
  kHoldsLine = 1 << 4,       // takes the line's lock: only where the run opens the line itself
  kRunsAgain = 1 << 5,       // another run in the folder follows: one such fault a run
  kLeavesTerminal = 1 << 6,  // where struck, nothing can put the terminal's settings back
  kTls = 1 << 7,             // the serial server inside TLS, its certificates from a test CA
  kDns = 1 << 8,             // COM 1 named by a DNS name, in a mount namespace of its own
};

struct FaultKind {
  const char* name;
  Side side;
  Cue cue = Cue::kNone;
  /// With a moment: strikes from 0 to this long after its cue, drawn.
  int64_t latest_ms = 0;
  /// Draws the fault's numbers and the modem's flags (in the order of the
  /// seed's draws, which replays depend on).
  void (*draw)(Drawing& drawing, Drawn& drawn) = nullptr;
  /// What the fault does at its moment.
  void (*strike)(Scene& scene, const Drawn& drawn) = nullptr;
  /// The statuses the run it struck in may end with. Null: success only.
  Statuses (*allows)(const Seen& seen) = nullptr;
  /// The statuses a later run in the same folder may end with.
  Statuses later = {kOutcomeSuccess};
  unsigned traits = 0;

  bool Has(Trait trait) const { return (traits & trait) != 0; }
  /// Strikes at a moment of the run, not from its start.
  bool HasMoment() const { return cue != Cue::kNone && cue != Cue::kBeforeStart; }
};

/// Every fault; a fault's number in the campaign is its place here, and the
/// first is the run without a fault.
const std::vector<FaultKind>& Faults();
inline constexpr size_t kNoFault = 0;
const FaultKind& Fault(size_t fault);

/// "none", or the faults' names joined with " + ".
std::string FaultNames(const std::vector<size_t>& faults);

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_FAULTS_H_
