#include "faults.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "judge.h"
#include "plan.h"
#include "strike.h"

namespace kavro::soak {

namespace {

// A signal that ends the run where it strikes. One that the run outlives
// during the download leaves it to end as it would have.
Statuses EndedBy(const Seen& seen, int signal_number, bool outlived_in_download) {
  if (!seen.struck()) return {kOutcomeSuccess};
  if (seen.strike.near_boundary) return {kOutcomeSuccess, SignalStatus(signal_number)};
  if (seen.strike.in_download && outlived_in_download) return {kOutcomeSuccess};
  return {SignalStatus(signal_number)};
}

// While the images go out a lost server gives 8; after them, the restart
// wait meets it (9, or 13 for a line lost). A screen the run lost (a gone
// reader, a hang-up in the download) shows nothing of where it was after
// that, so every status of the fault after its cue stands.
Statuses ServerLost(const Seen& seen) {
  if (!seen.struck()) return {kOutcomeSuccess};
  const Driven& run = seen.run;
  Statuses allowed = {kOutcomeUploadFailed};
  const bool blind =
      run.blind || run.session->StandardError().find("the screen is lost") != std::string::npos;
  if (blind || run.Saw(kRestartWait)) {
    allowed = {kOutcomeUploadFailed, kOutcomeRestartFailed, kOutcomeComError};
  }
  // A server lost once the ROM check was asked may have let its answer
  // through: the run then has nothing left to miss. The modem's log as the
  // strike came may lag the line by its last commands; read as the run
  // ends, it tells whether the run got that far, since a stopped or killed
  // server carries nothing more before the run has ended (and a 0 is still
  // held to both images and the ROM check, as for every run).
  const bool rom_check_asked =
      seen.strike.rom_check_asked ||
      (run.modem && run.modem->Log().find("command ATI2") != std::string::npos);
  if (rom_check_asked) allowed.insert(kOutcomeSuccess);
  return allowed;
}

const std::vector<FaultKind> kFaults = {
    {.name = "none",
     .side = Side::kNone,
     .draw = [](Drawing& d, Drawn&) { d.plan().network = d.Between(0, 3) == 0; }},

    // The modem's.
    {.name = "hang-up at a byte",
     .side = Side::kModem,
     .draw =
         [](Drawing& d, Drawn&) {
           d.Flags({"--hangup-at", std::to_string(d.Between(1, d.flash_size() - 1))});
         },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeUploadFailed}; }},
    // A modem that stops within the last few bytes stops after the port has
    // handed the device every byte (a pseudo-terminal tells nothing of what
    // it still holds): the transfer is complete, the restart fails (9).
    // Earlier, the queue fills and the upload fails (8).
    {.name = "stops reading",
     .side = Side::kModem,
     .draw =
         [](Drawing& d, Drawn&) {
           d.Flags({"--stop-reading-at", std::to_string(d.Between(0, d.flash_size() - 1))});
         },
     .allows = [](const Seen&) -> Statuses {
       return {kOutcomeUploadFailed, kOutcomeRestartFailed};
     }},
    // An answer later than its wait (the identification's 2 s hold the model
    // line and the "OK", each late) fails where it came: no modem found (3),
    // none that matches (4), no rate of the probe (12), the download's waits
    // (8, 9) or the ROM check (11).
    {.name = "late answers",
     .side = Side::kModem,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(10, 1200);
           d.Flags({"--late-answer", std::to_string(f.number)});
         },
     .allows = [](const Seen& seen) -> Statuses {
       if (seen.drawn.number <= 300) return {kOutcomeSuccess};
       return {kOutcomeSuccess,      kOutcomeNoModem,       kOutcomeModemMismatch,
               kOutcomeUploadFailed, kOutcomeRestartFailed, kOutcomeModemChecksum,
               kOutcomeComPortFail};
     }},
    {.name = "byte gaps",
     .side = Side::kModem,
     .draw =
         [](Drawing& d, Drawn&) {
           d.Flags({"--byte-gap", std::to_string(d.Between(1, 40))});
         }},
    // Junk before the identification's answer leaves no model text to match:
    // the modem is not taken for this upgrade's.
    {.name = "noise",
     .side = Side::kModem,
     .draw =
         [](Drawing& d, Drawn&) {
           std::string noise;
           for (int64_t i = d.Between(1, 12); i > 0; --i) {
             char hex[8];
             std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(d.Between(0, 255)));
             noise += hex;
           }
           d.Flags({"--noise", noise});
         },
     .allows = [](const Seen&) -> Statuses {
       return {kOutcomeSuccess, kOutcomeModemMismatch};
     }},
    {.name = "garbage",
     .side = Side::kModem,
     .draw = [](Drawing& d, Drawn&) { d.Flags({"--garbage"}); },
     .allows = [](const Seen&) -> Statuses {
       return {kOutcomeSuccess, kOutcomeModemMismatch};
     }},
    {.name = "no restart",
     .side = Side::kModem,
     .draw = [](Drawing& d, Drawn&) { d.Flags({"--no-restart"}); },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeRestartFailed}; }},
    {.name = "ROM check error",
     .side = Side::kModem,
     .draw = [](Drawing& d, Drawn&) { d.Flags({"--rom-fail"}); },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeModemChecksum}; }},

    // The process's.
    {.name = "SIGTERM",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::Signal<SIGTERM>,
     .allows = [](const Seen& seen) { return EndedBy(seen, SIGTERM, false); }},
    {.name = "SIGINT",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::Signal<SIGINT>,
     .allows = [](const Seen& seen) { return EndedBy(seen, SIGINT, false); }},
    {.name = "SIGHUP",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::Signal<SIGHUP>,
     .allows = [](const Seen& seen) { return EndedBy(seen, SIGHUP, true); }},
    {.name = "SIGTSTP",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::Suspend},
    {.name = "SIGKILL, then a run",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::KillOutright,
     .allows = [](const Seen& seen) -> Statuses {
       if (!seen.struck()) return {kOutcomeSuccess};
       if (seen.strike.near_boundary) return {kOutcomeSuccess, SignalStatus(SIGKILL)};
       return {SignalStatus(SIGKILL)};
     },
     .traits = kRunsAgain | kLeavesTerminal},
    // The kernel fails the terminal's writes (EIO) a moment before its SIGHUP
    // arrives: a screen write in between ends the run with 106.
    {.name = "terminal closed",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::CloseTerminal,
     .allows =
         [](const Seen& seen) {
           Statuses allowed = EndedBy(seen, SIGHUP, true);
           if (allowed.count(SignalStatus(SIGHUP)) != 0) allowed.insert(kIoConsoleFailed);
           return allowed;
         },
     .traits = kLeavesTerminal},
    // A write to the gone reader fails the screen (106) before the download;
    // during it the screen goes quiet and the upload goes on.
    {.name = "output's reader gone",
     .side = Side::kProcess,
     .cue = Cue::kStart,
     .latest_ms = 9000,
     .strike = strike::CloseOutput,
     .allows = [](const Seen& seen) -> Statuses {
       if (!seen.struck() || (seen.strike.in_download && !seen.strike.near_boundary)) {
         return {kOutcomeSuccess};
       }
       if (seen.strike.near_boundary) return {kOutcomeSuccess, kIoConsoleFailed};
       return {kIoConsoleFailed};
     },
     .traits = kLogMode},
    // Free pages of the small tmpfs: from none to more than both images need.
    {.name = "full disk",
     .side = Side::kProcess,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(0, 5);
           d.plan().free_pages = f.number;
         },
     .allows = [](const Seen&) -> Statuses {
       return {kOutcomeSuccess, kOutcomeTempCreate};
     },
     .later = {kOutcomeSuccess, kOutcomeTempCreate},
     .traits = kNeedsRoot},
    {.name = "work folder removed",
     .side = Side::kProcess,
     .cue = Cue::kDownload,
     .latest_ms = 2500,
     .strike = strike::RemoveRunFolder},
    // The program itself crashes (as a fault of its own would): it still
    // dies of the signal, after it has put the terminal back, removed its
    // folder and said what it can. A sanitizer leaves these signals to it.
    {.name = "crash signal",
     .side = Side::kProcess,
     .cue = Cue::kDownload,
     .latest_ms = 2500,
     .draw =
         [](Drawing& d, Drawn& f) {
           constexpr int kCrashes[] = {SIGSEGV, SIGABRT, SIGBUS};
           f.number = kCrashes[d.Between(0, 2)];
           const char* asan = std::getenv("ASAN_OPTIONS");
           d.plan().environment.push_back(std::string("ASAN_OPTIONS=") +
                                          (asan != nullptr ? asan : "") +
                                          ":handle_segv=0:handle_sigbus=0:handle_abort=0");
         },
     .strike = strike::Crash,
     .allows =
         [](const Seen& seen) {
           return EndedBy(seen, static_cast<int>(seen.drawn.number), false);
         }},
    // The report goes to a full disk or a closed standard output: a run that
    // would have ended well ends with 103, one that failed keeps its status.
    // The run answers its questions itself (--yes), so the faults that wait
    // for a screen of it do not strike.
    {.name = "report not written",
     .side = Side::kProcess,
     .cue = Cue::kBeforeStart,
     .draw =
         [](Drawing& d, Drawn&) {
           d.plan().arguments.insert(d.plan().arguments.end(), {"--yes", "--json"});
           d.plan().standard_output = d.Between(0, 1) == 0 ? "/dev/full" : "closed";
         },
     .strike = strike::ExpectLostReport,
     .allows = [](const Seen&) -> Statuses { return {kIoWriteFailed}; }},

    // The machine's.
    {.name = "second run in the folder",
     .side = Side::kMachine,
     .cue = Cue::kStart,
     .latest_ms = 4000,
     .strike = strike::SecondRun,
     .traits = kRunsAgain},
    {.name = "port opened before",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .strike = strike::HoldLine,
     .allows = [](const Seen&) -> Statuses { return {kOutcomeNoModem}; },
     .traits = kHoldsLine},
    {.name = "port opened during",
     .side = Side::kMachine,
     .cue = Cue::kPortAnswered,
     .latest_ms = 3000,
     .strike = strike::TryLine,
     .traits = kHoldsLine},

    // The package file's signature damaged or swapped (a byte of the code or
    // of the flash code changed after signing, a signature of an untrusted
    // key, or of another file): the run ends before any port is opened, and
    // the modem never gets a byte of it.
    {.name = "signature damaged or swapped",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(0, 3);
           d.plan().arguments.insert(d.plan().arguments.end(), {"--package", "../package"});
         },
     .strike = strike::DamageSignature,
     .allows = [](const Seen&) -> Statuses { return {kOutcomeSignatureInvalid}; }},

    // The signing key revoked by a file named another way than its id: the
    // run stops before any port is opened, where the key once stayed trusted.
    {.name = "revocation named another way",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(0, 4);
           d.plan().arguments.insert(d.plan().arguments.end(), {"--package", "../package"});
         },
     .strike = strike::MisnamedRevocation,
     .allows = [](const Seen&) -> Statuses { return {kOutcomeTrustSettingsInvalid}; }},

    // KAVRO_TRACE names the package or its signature another way: the
    // trace is refused and the run goes on.
    {.name = "trace names the package",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(0, 1);
           d.plan().arguments.insert(d.plan().arguments.end(), {"--package", "../package"});
         },
     .strike = strike::TraceOnThePackage},
    // A signed file longer than its package is refused before it is copied,
    // and before any port is opened.
    {.name = "big signed file",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .draw =
         [](Drawing& d, Drawn& f) {
           f.number = d.Between(0, 1);
           d.plan().arguments.insert(d.plan().arguments.end(), {"--package", "../package"});
         },
     .strike = strike::BigSignedFile,
     .allows = [](const Seen&) -> Statuses { return {kOutcomeSignatureInvalid}; }},

    {.name = "names planted",
     .side = Side::kMachine,
     .cue = Cue::kBeforeStart,
     .draw = [](Drawing& d, Drawn& f) { f.number = d.Between(0, 2); },
     .strike = strike::PlantNames,
     .traits = kNeedsRoot},
    // Before the download, the run sees the prober on the line (13), or the
    // search found the line held and passed over it (3); what the probe
    // itself said to the modem may cost the identification (4) or the speed
    // probe (12). During the download it only holds the line, unseen.
    {.name = "port probed mid-run",
     .side = Side::kMachine,
     .cue = Cue::kPortAnswered,
     .latest_ms = 4000,
     .strike = strike::ProbeLine,
     .allows = [](const Seen& seen) -> Statuses {
       const Statuses before = {kOutcomeNoModem, kOutcomeModemMismatch, kOutcomeComPortFail,
                                kOutcomeComError};
       const Statuses during = {kOutcomeSuccess};
       if (!seen.struck()) return {kOutcomeSuccess};
       Statuses allowed = seen.strike.in_download ? during : before;
       if (seen.strike.near_boundary) {
         allowed.insert(before.begin(), before.end());
         allowed.insert(during.begin(), during.end());
       }
       return allowed;
     },
     .traits = kHoldsLine | kNeedsRoot},

    // The network's.
    {.name = "server killed",
     .side = Side::kNetwork,
     .cue = Cue::kDownload,
     .latest_ms = 2600,
     .strike = strike::KillServer,
     .allows = ServerLost,
     .traits = kServer},
    {.name = "server stopped",
     .side = Side::kNetwork,
     .cue = Cue::kDownload,
     .latest_ms = 2600,
     .strike = strike::StopServer,
     .allows = ServerLost,
     .traits = kServer},
    {.name = "connection reset",
     .side = Side::kNetwork,
     .cue = Cue::kDownload,
     .latest_ms = 2600,
     .strike = strike::ResetConnection,
     .allows = ServerLost,
     .traits = kServer | kRelay},
    // The same inside TLS: the records hide nothing of a server that stops.
    {.name = "TLS server stopped",
     .side = Side::kNetwork,
     .cue = Cue::kDownload,
     .latest_ms = 2600,
     .strike = strike::StopServer,
     .allows = ServerLost,
     .traits = kServer | kTls},
    // A TLS server the port cannot trust: the search passes it over, and
    // finds no modem.
    {.name = "TLS server untrusted",
     .side = Side::kNetwork,
     .draw =
         [](Drawing& d, Drawn& f) {
           static const char* const kCertificates[] = {"stranger_server", "wrong_name", "expired"};
           f.number = d.Between(0, 2);
           d.plan().tls_certificate = kCertificates[f.number];
         },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeNoModem}; },
     .traits = kServer | kTls},
    // A man in the middle whose CA the root user is led to through another
    // user's link to a hashed folder in a shared sticky folder: the link is
    // never followed, the search passes the port over and finds no modem,
    // which hears nothing.
    {.name = "CA folder planted as a link",
     .side = Side::kNetwork,
     .draw =
         [](Drawing& d, Drawn&) {
           d.plan().tls_certificate = "stranger_server";
           d.plan().planted_ca_link = true;
         },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeNoModem}; },
     .traits = kServer | kTls | kNeedsRoot},
    // Each handshake held for a while: well within the handshake's 10 s the
    // run goes on at every reopen, past it the search passes the port over.
    // Held 8 to 9 s before a server that then closes the line (it asks for
    // a client certificate, and none is set), each try again of the open
    // takes as long, and the open's one bound still ends it: the search
    // passes the port over, within the run's time.
    {.name = "slow handshake",
     .side = Side::kNetwork,
     .draw =
         [](Drawing& d, Drawn& f) {
           const int64_t kind = d.Between(0, 2);
           f.number = kind == 0   ? d.Between(300, 3000)
                      : kind == 1 ? d.Between(10800, 12000)
                                  : d.Between(8000, 9000);
           d.plan().relay_hold_ms = f.number;
           d.plan().server_wants_client_certificate = kind == 2;
         },
     .allows = [](const Seen& seen) -> Statuses {
       if (seen.drawn.number <= 3000) return {kOutcomeSuccess};
       return {kOutcomeNoModem};
     },
     .traits = kServer | kTls | kRelay},
    // A server's name that its name server does not know, or no name server
    // that answers: the open fails (13).
    {.name = "DNS name unknown",
     .side = Side::kNetwork,
     .draw = [](Drawing& d, Drawn&) { d.plan().dns = 2; },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeComError}; },
     .traits = kNeedsRoot | kDns},
    {.name = "DNS server unreachable",
     .side = Side::kNetwork,
     .draw = [](Drawing& d, Drawn&) { d.plan().dns = 1; },
     .allows = [](const Seen&) -> Statuses { return {kOutcomeComError}; },
     .traits = kNeedsRoot | kDns},
};

}  // namespace

const char* SideName(Side side) {
  switch (side) {
    case Side::kModem:
      return "modem";
    case Side::kProcess:
      return "process";
    case Side::kMachine:
      return "machine";
    case Side::kNetwork:
      return "network";
    case Side::kNone:
      break;
  }
  return "-";
}

const std::vector<FaultKind>& Faults() { return kFaults; }

const FaultKind& Fault(size_t fault) { return kFaults.at(fault); }

std::string StatusNames(const Statuses& statuses) {
  std::string text;
  for (int number : statuses) {
    const Status* status = FindStatus(number);
    text += (text.empty() ? "" : " ") + std::to_string(number) +
            (status != nullptr ? " (" + std::string(status->name) + ")" : "");
  }
  return text;
}

std::string FaultNames(const std::vector<size_t>& faults) {
  if (faults.empty()) return Fault(kNoFault).name;
  std::string text;
  for (size_t fault : faults) text += (text.empty() ? "" : " + ") + std::string(Fault(fault).name);
  return text;
}

}  // namespace kavro::soak
