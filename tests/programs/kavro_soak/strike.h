// How the faults strike: what each one does at its moment, and the run's
// world it does it in.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STRIKE_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STRIKE_H_

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driven.h"
#include "plan.h"
#include "support/name_server.h"
#include "support/ser2net.h"
#include "support/test_ca.h"
#include "user_files.h"

namespace kavro::soak {

/// A relay between the program and ser2net that can reset the program's
/// connection, as a router or a firewall that drops it does.
class ResettingRelay {
 public:
  /// |tls|: the server speaks TLS, and so does the relay's url. Each new
  /// connection is held |hold| before it is passed on.
  explicit ResettingRelay(uint16_t server_port, bool tls = false,
                          std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  ~ResettingRelay();
  std::string url() const {
    return (tls_ ? "rfc2217s://127.0.0.1:" : "rfc2217://127.0.0.1:") + std::to_string(port_);
  }
  void Reset() { reset_ = true; }

 private:
  void Run();

  uint16_t server_port_;
  bool tls_;
  std::chrono::milliseconds hold_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::thread thread_;
};

/// The run's world as the faults meet it.
struct Scene {
  using Action = std::function<void(Scene&)>;

  Scene(const Plan& plan_, const std::string& work_, const Snapshot& before_, RunResult& result_)
      : plan(plan_), work(work_), before(before_), result(result_) {}

  const Plan& plan;
  std::string program;      // the packed program the campaign runs
  const std::string& work;  // the working folder
  const Snapshot& before;   // the user's files there before the run
  RunResult& result;
  std::vector<std::unique_ptr<Driven>> runs;  // the first is the run the faults strike
  std::unique_ptr<Ser2net> server;
  std::unique_ptr<ResettingRelay> relay;
  std::unique_ptr<TestCa> ca;         // the TLS server's certificates
  std::unique_ptr<NameServer> names;  // the name server of a DNS fault
  std::vector<int> held;              // other programs' holds on the modem's line
  /// Set for every run the scene starts, after the campaign's own (a name
  /// replaces the campaign's value).
  std::vector<std::string> environment;
  Clock::time_point now{};  // the moment of this pass
  /// Starts another run of the program in the folder, on a modem of its own
  /// with |modem_flags|.
  std::function<void(std::vector<std::string> modem_flags)> start_run;

  Driven& main() { return *runs.front(); }
  /// |action| on the first pass more than |after| from now.
  void Later(milliseconds after, Action action) {
    later.push_back({now + after, std::move(action)});
  }
  /// |action| once the first run has ended.
  void WhenEnded(Action action) { when_ended.push_back(std::move(action)); }
  /// |action| once every run has ended or passed its time, before they are reaped.
  void AtEnd(Action action) { at_end.push_back(std::move(action)); }
  /// |action| once the runs are judged: the fault's own promises.
  void Check(Action action) { checks.push_back(std::move(action)); }

  struct Timed {
    Clock::time_point at;
    Action action;
  };
  std::vector<Timed> later;
  std::vector<Action> when_ended;
  std::vector<Action> at_end;
  std::vector<Action> checks;
};

namespace strike {

/// Sends |kSignal| to the first run.
template <int kSignal>
void Signal(Scene& scene, const Drawn&) {
  scene.main().session->Kill(kSignal);
}
void Suspend(Scene& scene, const Drawn& drawn);
void KillOutright(Scene& scene, const Drawn& drawn);
void CloseTerminal(Scene& scene, const Drawn& drawn);
void CloseOutput(Scene& scene, const Drawn& drawn);
void RemoveRunFolder(Scene& scene, const Drawn& drawn);
void SecondRun(Scene& scene, const Drawn& drawn);
void HoldLine(Scene& scene, const Drawn& drawn);
void TryLine(Scene& scene, const Drawn& drawn);
void PlantNames(Scene& scene, const Drawn& drawn);
void ProbeLine(Scene& scene, const Drawn& drawn);
void KillServer(Scene& scene, const Drawn& drawn);
void StopServer(Scene& scene, const Drawn& drawn);
void ResetConnection(Scene& scene, const Drawn& drawn);
/// Sends the crash signal |drawn| names to the first run; its standard error
/// must then name the crash (and the download mode, struck in the download).
void Crash(Scene& scene, const Drawn& drawn);
/// Holds the run whose report cannot be written to saying so on standard
/// error.
void ExpectLostReport(Scene& scene, const Drawn& drawn);
/// The run reads its package from a signed copy (--package ../package), the
/// copy or its signature then damaged or swapped (drawn.number): the run
/// must end before any port is opened, the modem never getting a byte.
void DamageSignature(Scene& scene, const Drawn& drawn);
/// The run reads a signed copy (--package ../package) whose key the machine
/// revoked by a file named another way than the id's 16 digits (drawn.number:
/// 0x before it, a suffix, a trailing blank, 17 digits, an editor's backup):
/// the run must stop with 112 and the line naming that file, before any port
/// is opened.
void MisnamedRevocation(Scene& scene, const Drawn& drawn);
/// KAVRO_TRACE names the package (number 0) or its signature (1) under
/// another name: the file stays as it was, and the run says so.
void TraceOnThePackage(Scene& scene, const Drawn& drawn);
/// A signed file longer than its package: 1.9 GB of nothing behind it with
/// the package's signature (number 0), or a few bytes, signed whole (1).
void BigSignedFile(Scene& scene, const Drawn& drawn);

}  // namespace strike

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_STRIKE_H_
