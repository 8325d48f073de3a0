// The files a run reads or reports into, gathered in one list: what the run
// writes by a name from outside (the trace) is checked against it.
#ifndef KAVRO_RUN_OWN_FILES_H_
#define KAVRO_RUN_OWN_FILES_H_

#include <string>

#include "platform/files/run_files.h"
#include "run/history_place.h"

namespace kavro {

/// The run's own files: the program file, the package at |package_path| and
/// its signature, every TLS file the environment names for COM 1 to 4, and
/// the history of runs and its older file, and with |json| standard output,
/// which carries the report. A file the run comes to read or write joins
/// the list here.
RunFiles RunOwnFiles(const std::string& package_path, bool json, const HistoryPlace& history);

}  // namespace kavro

#endif  // KAVRO_RUN_OWN_FILES_H_
