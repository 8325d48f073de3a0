/*
 * Takes one seed from its plan to a verdict. RunOne lays a folder, on a small tmpfs if the plan
 * limits the free pages, and clears it away afterwards; Run starts the program against a simulated
 * modem, polls it, strikes the faults as they fall due and hands the outcome to Judge. Start turns
 * the plan into arguments, ports and environment, both for the first run and for later ones asked
 * for through start_run. The Scene is shared by these steps: it holds the runs, the servers and
 * the queued actions, and findings gather in its RunResult.
 */
#include "campaign.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "judge.h"
#include "support/upgrade_fixture.h"
#include "user_files.h"

namespace kavro::soak {

namespace {

namespace fs = std::filesystem;

// The user's files and the filler take 12 pages; what is left is free.
bool MountSmallDisk(const std::string& work, int64_t free_pages, RunResult& result) {
  // With 3 free pages the size is 15 * 4096 = 61440 bytes. tmpfs hands out whole pages, so the sum
  // is exact only with pages of 4096 bytes.
  const std::string options = "size=" + std::to_string((12 + free_pages) * 4096) + ",mode=0755";
  if (mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    result.note = std::string("mount tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Fills the small disk so that exactly its free pages are left: the filler
// takes what the user's files leave of the first 12 pages.
void FillDisk(const std::string& work) {
  uint64_t used = 0;
  for (const auto& [name, entry] : Take(work)) {
    // A file takes whole pages: 1 byte counts as one page, 5000 bytes as two, an empty file as
    // none.
    if (!entry.folder) used += (entry.bytes.size() + 4095) / 4096;
  }
  // The comparison keeps the unsigned difference from wrapping round to a huge filler once the
  // files take more than 12 pages.
  const uint64_t filler_pages = used < 12 ? 12 - used : 0;
  WriteFileBytes(work + "/filler.bin", std::string(filler_pages * 4096, 'f'));
}

// Whether the cue of |kind| has come on this pass.
bool CueCame(Cue cue, Driven& main) {
  switch (cue) {
    case Cue::kStart:
      return true;
    case Cue::kDownload:
      return main.Saw(kLoaderScreen);
    case Cue::kPortAnswered:
      return main.answered >= 3;
    case Cue::kNone:
    case Cue::kBeforeStart:
      break;
  }
  return false;
}

}  // namespace

RunResult Campaign::RunOne(uint64_t seed) {
  Plan plan = Draw(seed, static_cast<int64_t>(flash_.size()), max_faults_);
  RunResult result;
  result.seed = seed;
  for (const Drawn& drawn : plan.faults) result.faults.push_back(drawn.fault);
  std::string base = (fs::temp_directory_path() / "kavro-soak-run-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) {
    result.broken.push_back(std::string("mkdtemp: ") + std::strerror(errno));
    return result;
  }
  const std::string work = base + "/work";
  fs::create_directory(work);
  bool mounted = false;
  try {
    // The mount has to come before the files are laid, as it would hide those already there.
    if (plan.free_pages) {
      mounted = MountSmallDisk(work, *plan.free_pages, result);
      if (!mounted) {
        result.skipped = true;
        fs::remove_all(base);
        return result;
      }
    }
    LayUserFiles(work);
    if (plan.free_pages) FillDisk(work);
    Run(plan, base, work, result);
  } catch (const std::exception& error) {
    result.broken.push_back(std::string("set-up: ") + error.what());
  }
  // The mount must go before remove_all, which cannot delete a mount point. MNT_DETACH lets it go
  // even if a process still holds a file open there.
  if (mounted) umount2(work.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return result;
}

// Starts the program for |run|, the scene's latest. Only the first run goes
// through the serial server: its faults are the first run's, and a later run
// in the folder has a line of its own.
void Campaign::Start(Scene& scene, Driven& run, const std::string& base) {
  // The caller must already have put |run| at the end of scene.runs; on an empty list this would
  // wrap round.
  const size_t index = scene.runs.size() - 1;
  const Plan& plan = scene.plan;
  SessionOptions options;
  // The program and its arguments; the first run's faults are its own, and
  // a later run in the folder runs plain.
  std::vector<std::string> program = {program_};
  if (index == 0) program.insert(program.end(), plan.arguments.begin(), plan.arguments.end());
  // sh takes the word after its script as $0 and the rest as $@, so the arguments arrive unsplit.
  // For "closed" the script is exec "$0" "$@" >&-; any other value is taken as a path to write to.
  if (!plan.standard_output.empty() && index == 0) {
    // The shell only sets standard output up; the program takes its place.
    program.insert(program.begin(),
                   {"/bin/sh", "-c",
                    std::string("exec \"$0\" \"$@\" ") +
                        (plan.standard_output == "closed" ? ">&-" : ">" + plan.standard_output)});
  }
  options.argv = program;
  // Each layer below replaces this address with its own, from modem to server to relay, so the
  // program dials the outermost one in use.
  std::string com1 = run.modem->port();
  if (plan.network && index == 0) {
    Ser2netOptions server;
    if (!plan.tls_certificate.empty()) {
      scene.ca = std::make_unique<TestCa>();
      server = TlsServer(*scene.ca, plan.tls_certificate, plan.server_wants_client_certificate);
    }
    scene.server = std::make_unique<Ser2net>(run.modem->port(), server);
    com1 = scene.server->url();
    if (plan.relay) {
      scene.relay = std::make_unique<ResettingRelay>(
          scene.server->port(), !plan.tls_certificate.empty(), milliseconds(plan.relay_hold_ms));
      com1 = scene.relay->url();
    }
  }
  if (plan.dns != 0 && index == 0) {
    // The program meets only the run's own name server (or none that
    // answers), never this machine's.
    const std::string address = LoopbackAddress(55);
    WriteFileBytes(base + "/resolv.conf", "nameserver " + address + "\n");
    WriteFileBytes(base + "/hosts", "127.0.0.1 localhost\n");
    if (plan.dns == 2) scene.names = std::make_unique<NameServer>(base, address, "");
    com1 = "rfc2217://kavro-nowhere.test:7001";
    options.argv = InMountNamespace(base + "/resolv.conf", base + "/hosts");
    options.argv.insert(options.argv.end(), program.begin(), program.end());
  }
  options.environment = {"KAVRO_COM1=" + com1, "KAVRO_COM2=none", "KAVRO_COM3=none",
                         "KAVRO_COM4=none"};
  if (scene.ca && index == 0 && plan.planted_ca_link) {
    // Another user's link in a shared sticky folder to a folder of the man in
    // the middle's CA, hashed: never followed.
    const std::string pub = base + "/pub";
    const std::string cas = pub + "/cas";
    mkdir(pub.c_str(), 0777);
    chmod(pub.c_str(), 01777);
    mkdir(cas.c_str(), 0755);
    WriteFileBytes(cas + "/ca.crt", ReadFileBytes(scene.ca->Cert("stranger_ca")));
    // OpenSSL finds a folder's certificates by hash-named links. Without them it would find no CA
    // there even if the planted link were followed, and the run would show nothing.
    const std::string rehash = "openssl rehash '" + cas + "'";
    if (std::system(rehash.c_str()) != 0) throw std::runtime_error(rehash + " failed");
    const std::string link = pub + "/kavro-cas";
    if (symlink(cas.c_str(), link.c_str()) != 0 || lchown(link.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("planting " + link + ": " + std::strerror(errno));
    }
    options.environment.push_back("KAVRO_TLS_CA=" + link);
  } else if (scene.ca && index == 0) {
    options.environment.push_back("KAVRO_TLS_CA=" + scene.ca->Cert("ca"));
  }
  if (index == 0) {
    options.environment.insert(options.environment.end(), plan.environment.begin(),
                               plan.environment.end());
  }
  if (plan.trace) {
    options.environment.push_back("KAVRO_TRACE=" + base + "/trace" + std::to_string(index) +
                                  ".log");
  } else {
    options.environment.push_back("KAVRO_TRACE=");
  }
  options.environment.insert(options.environment.end(), scene.environment.begin(),
                             scene.environment.end());
  options.directory = scene.work;
  options.separate_standard_error = true;
  options.capture_standard_output = plan.log_mode;
  run.log_mode = plan.log_mode;
  run.session = std::make_unique<TerminalSession>(options);
}

void Campaign::Run(const Plan& plan, const std::string& base, const std::string& work,
                   RunResult& result) {
  Snapshot before = Take(work);
  Scene scene(plan, work, before, result);
  scene.program = program_;
  scene.start_run = [&](std::vector<std::string> modem_flags) {
    auto next = std::make_unique<Driven>();
    next->modem = std::make_unique<ModemSim>(std::move(modem_flags));
    // The run is added before Start, which takes its index from the list. Runs are held by
    // pointer, so a growing list leaves references to earlier ones valid.
    scene.runs.push_back(std::move(next));
    Start(scene, *scene.runs.back(), base);
  };

  std::vector<Strike> strikes(plan.faults.size());
  auto first = std::make_unique<Driven>();
  first->modem = std::make_unique<ModemSim>(plan.modem_flags);
  scene.runs.push_back(std::move(first));
  for (size_t f = 0; f < plan.faults.size(); ++f) {
    const FaultKind& kind = plan.faults[f].kind();
    if (kind.cue != Cue::kBeforeStart) continue;
    // Set here because the polling loop never strikes these: CueCame is false for kBeforeStart.
    strikes[f].struck = true;
    kind.strike(scene, plan.faults[f]);
  }
  // What a fault planted before the start is the folder's as the user's
  // files are: it must stand as it was.
  before = Take(work);
  Start(scene, scene.main(), base);

  const Clock::time_point began = Clock::now();
  std::optional<Clock::time_point> download_seen;
  auto all_ended = [&] {
    for (auto& run : scene.runs) {
      if (run->session->running()) return false;
    }
    return true;
  };

  while (!all_ended() && Clock::now() - began < kRunLimit) {
    for (auto& run : scene.runs) {
      // The condition never holds, so this is a bounded wait; with two runs at 10 ms each a round
      // takes about 20 ms.
      run->session->WaitFor([] { return false; }, milliseconds(scene.runs.size() > 1 ? 10 : 25));
      run->Answer();
    }
    Driven& main = scene.main();
    const Clock::time_point now = scene.now = Clock::now();
    if (!download_seen && main.Saw(kLoaderScreen)) download_seen = now;

    for (size_t f = 0; f < plan.faults.size(); ++f) {
      const Drawn& drawn = plan.faults[f];
      Strike& strike = strikes[f];
      if (!drawn.kind().HasMoment()) continue;
      if (!strike.cue_seen && CueCame(drawn.kind().cue, main)) {
        // A start cue counts from the launch, other cues from the round that first noticed them.
        strike.cue_seen = drawn.kind().cue == Cue::kStart ? began : now;
      }
      // With a cue seen at 2000 ms and a delay of 300 ms, the first round at or after 2300 ms
      // strikes. If the main run has ended by then, the fault stays unstruck.
      if (!strike.struck && strike.cue_seen && now - *strike.cue_seen >= drawn.delay &&
          main.session->running()) {
        strike.struck = true;
        // Recorded before the strike, which can change the screen and the log. download_seen is
        // not reset, so in_download stays true after the download is over.
        strike.in_download = download_seen.has_value();
        strike.near_boundary = (download_seen && now - *download_seen < milliseconds(150)) ||
                               (!download_seen && main.Saw("Do you wish to upload")) ||
                               main.Saw(std::string(kSuccessLine)) ||
                               main.Saw("New modem firmware");
        // With the screen lost, only the modem tells the run's last steps.
        strike.rom_check_asked =
            main.modem && main.modem->Log().find("command ATI2") != std::string::npos;
        drawn.kind().strike(scene, drawn);
      }
    }
    if (!scene.when_ended.empty() && !main.session->running()) {
      // Taken out first, since an action may add to when_ended while the loop runs; what it adds
      // waits for a later round.
      std::vector<Scene::Action> actions = std::move(scene.when_ended);
      scene.when_ended.clear();
      for (const Scene::Action& action : actions) action(scene);
    }
    // Indexed, and the action moved out before it runs, because an action may append to
    // scene.later and so move its entries. The null action marks an entry as done.
    for (size_t t = 0; t < scene.later.size(); ++t) {
      if (scene.later[t].action && now > scene.later[t].at) {
        Scene::Action action = std::move(scene.later[t].action);
        scene.later[t].action = nullptr;
        action(scene);
      }
    }
  }
  for (const Scene::Action& action : scene.at_end) action(scene);
  for (auto& run : scene.runs) {
    if (run->session->running()) {
      result.broken.push_back(
          "a run passed its time limit of " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRunLimit).count()) +
          " s");
      run->session->Kill(SIGKILL);
    }
    run->status = run->session->WaitExit(milliseconds(5000));
    result.statuses.push_back(run->status.value_or(-1));
  }
  for (int fd : scene.held) close(fd);

  for (const Strike& strike : strikes) result.struck.push_back(strike.struck);
  // Judge comes before Describe because it can add to result.broken, which decides whether the
  // note is written, and Describe reads sessions that are reset below.
  Judge(scene, strikes, loader_, flash_);
  if (verbose_ || !result.broken.empty()) Describe(scene);
  // Torn down from the outside in: the relay leans on the server, and the server on the modem's
  // port.
  scene.relay.reset();
  scene.server.reset();
  for (auto& run : scene.runs) {
    run->session.reset();
    run->modem.reset();
  }
}

// The modem's flags, and each run's standard error and screen.
void Campaign::Describe(Scene& scene) {
  RunResult& result = scene.result;
  result.note += "--- kavro-modem-sim";
  // These are the first run's flags; those given to start_run for a later modem are not listed.
  for (const std::string& flag : scene.plan.modem_flags) result.note += " " + flag;
  result.note += "\n";
  for (auto& run : scene.runs) {
    std::string error = run->session->StandardError();
    if (!error.empty()) result.note += "--- standard error ---\n" + error;
    result.note += "--- screen ---\n" +
                   (run->log_mode ? run->session->StandardOutput() : run->session->Screen()) + "\n";
  }
}

}  // namespace kavro::soak
