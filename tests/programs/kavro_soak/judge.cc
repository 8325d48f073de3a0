#include "judge.h"

#include <algorithm>
#include <exception>

#include "support/upgrade_fixture.h"
#include "user_files.h"

namespace kavro::soak {

// Whichever fault takes effect first decides the run, and which one that is
// depends on timing the campaign cannot see exactly (a signal's delivery
// beside a modem's hang-up at a byte), so each fault's statuses stand. Yet a
// fault that rules success out (a hang-up, a failing ROM check, a signal
// that ends the run) rules it out for the run: no fault can mend another's,
// so 0 stands only where every fault allows it.
Statuses Allowed(const Plan& plan, const Driven& run, const std::vector<Strike>& strikes) {
  if (plan.faults.empty()) return {kOutcomeSuccess};
  Statuses allowed;
  bool success = true;
  for (size_t f = 0; f < plan.faults.size(); ++f) {
    const FaultKind& kind = plan.faults[f].kind();
    const Statuses own = kind.allows != nullptr ? kind.allows(Seen{plan.faults[f], strikes[f], run})
                                                : Statuses{kOutcomeSuccess};
    allowed.insert(own.begin(), own.end());
    success = success && own.count(kOutcomeSuccess) != 0;
  }
  if (!success) allowed.erase(kOutcomeSuccess);
  return allowed;
}

namespace {

// A later run in the folder meets only what the first's faults leave to the
// folder.
Statuses AllowedLater(const Plan& plan) {
  Statuses allowed = {kOutcomeSuccess};
  for (const Drawn& drawn : plan.faults) {
    allowed.insert(drawn.kind().later.begin(), drawn.kind().later.end());
  }
  return allowed;
}

// Status 0 only for a modem that holds both images and passed its ROM check.
void JudgeSuccess(Driven& run, bool first, const Plan& plan, const std::string& loader,
                  const std::string& flash, const std::string& who, RunResult& result) {
  run.modem->Stop();
  const bool images = ReadFileBytes(run.modem->loader_path()) == loader &&
                      ReadFileBytes(run.modem->flash_path()) == flash;
  bool rom_checked = false;
  try {
    const ModemSimSummary summary = run.modem->Summary();
    rom_checked = std::find(summary.commands.begin(), summary.commands.end(), "ATI2") !=
                  summary.commands.end();
  } catch (const std::exception&) {
  }
  const bool rom_fails = std::find(plan.modem_flags.begin(), plan.modem_flags.end(),
                                   "--rom-fail") != plan.modem_flags.end();
  if (!images || !rom_checked || (rom_fails && first)) {
    result.broken.push_back(who + "status 0, but the modem " +
                            (!images ? "lacks an image" : "had no passing ROM check"));
  }
}

// The user's files stand as they were, and the runs left nothing beside them.
void JudgeFolder(const std::string& work, const Snapshot& before, RunResult& result) {
  const Snapshot after = Take(work);
  for (const auto& [name, entry] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      result.broken.push_back("the user's " + name + " is missing");
    } else if (found->second.bytes != entry.bytes || found->second.mode != entry.mode ||
               found->second.folder != entry.folder) {
      result.broken.push_back("the user's " + name + " changed");
    }
  }
  for (const auto& [name, entry] : after) {
    // The record of a failed run is the program's to leave.
    if (before.count(name) != 0 || (name.rfind("kavro-trace", 0) == 0 && name.ends_with(".log"))) {
      continue;
    }
    result.broken.push_back(name.rfind("kavro-upgrade.", 0) == 0 ? "a run's folder left: " + name
                                                                 : "a file left: " + name);
  }
}

}  // namespace

void Judge(Scene& scene, const std::vector<Strike>& strikes, const std::string& loader,
           const std::string& flash) {
  const Plan& plan = scene.plan;
  RunResult& result = scene.result;
  // The terminal closed, or a process killed outright that could put
  // nothing back.
  bool terminal_gone = false;
  for (size_t f = 0; f < plan.faults.size(); ++f) {
    terminal_gone =
        terminal_gone || (strikes[f].struck && plan.faults[f].kind().Has(kLeavesTerminal));
  }
  for (size_t i = 0; i < scene.runs.size(); ++i) {
    Driven& run = *scene.runs[i];
    const int status = run.status.value_or(-1);
    const std::string who = scene.runs.size() > 1 ? "run " + std::to_string(i + 1) + ": " : "";
    const Statuses allowed = i == 0 ? Allowed(plan, run, strikes) : AllowedLater(plan);
    if (allowed.count(status) == 0) {
      result.broken.push_back(who + "status " + StatusNames({status}) + ", not one of " +
                              StatusNames(allowed) + " for " + FaultNames(result.faults));
    }
    if (status == kOutcomeSuccess) JudgeSuccess(run, i == 0, plan, loader, flash, who, result);
    const std::string error = run.session->StandardError();
    if (error.find("Sanitizer") != std::string::npos ||
        error.find("runtime error:") != std::string::npos) {
      result.broken.push_back(who + "a sanitizer report");
    }
    if (!(i == 0 && terminal_gone) &&
        run.session->TerminalSettings() != run.session->InitialTerminalSettings()) {
      result.broken.push_back(who + "the terminal was left as " + run.session->TerminalSettings());
    }
  }
  JudgeFolder(scene.work, scene.before, result);
  for (const Scene::Action& check : scene.checks) check(scene);
}

}  // namespace kavro::soak
