// A crash cannot gather the run's facts or build JSON safely, so everything
// it writes is made ready beforehand and only put together in the handler.
#include "report/crash_report.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process/crash_cleanup.h"
#include "report/report_json.h"
#include "run/version.h"
#include "status/status.h"

namespace kavro {

namespace {

// Crash reporting works in two stages. While the run is healthy, the arming functions render
// paths, the report's head or whole job reports into globals; TellCrash later joins them with the
// signal's number and name. It has the trace written first, then puts its line on standard error,
// then at most one report on standard output, where a job's prepared reports take precedence over
// the run's. g_report_begun is shared by normal code and the handler, hence its type; once it is
// set, a crash writes no report.
volatile sig_atomic_t g_report_begun = 0;
bool g_json = false;
bool g_check = false;
// The trace's file and the fallback file as JSON strings, made at the arming.
std::string g_trace_file_json;
std::string g_fallback_json;
// Kept unquoted beside the JSON form, since the line on standard error shows the path as plain
// text.
std::string g_fallback_path;
// The report's head up to its status, made at the arming too.
std::string g_report_head;

// A text made in a fixed buffer, without any allocation.
class Text {
 public:
  // Text that does not fit is cut without notice at 8192 bytes. No NUL is stored, so only length_
  // tells where the text ends.
  void Add(const char* text) {
    while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
  }
  void Add(const std::string& text) { Add(text.c_str()); }
  // Digits come out lowest first and are copied back in reverse: 139 is stored as 9, 3, 1 and
  // added as 139. The do loop runs once even for 0, so that it still yields a digit.
  void AddNumber(int number) {
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && length_ < sizeof text_) text_[length_++] = digits[--count];
  }
  // write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; another failure ends the attempt.
  void WriteTo(int fd) const {
    const char* at = text_;
    size_t left = length_;
    while (left > 0) {
      ssize_t done = write(fd, at, left);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return;
      at += done;
      left -= static_cast<size_t>(done);
    }
  }

 private:
  char text_[8192];
  size_t length_ = 0;
};

const char* CrashSignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGABRT:
      return "SIGABRT";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "a crash signal";
  }
}

// A job's own report for each crash signal (ArmJobCrashReport); none where
// the run's report is written.
std::string g_job_reports[NSIG];
bool g_job_report = false;

// Static, so that the handler needs no stack for them.
Text g_line;
Text g_report;

void TellCrash(int signal_number, bool during_download) {
  const char* name = CrashSignalName(signal_number);
  // Comes before the messages because its result decides both the line about the fallback file and
  // the report's trace value.
  const Trace::CrashWrite written = Trace::WriteAfterCrash(signal_number, name);

  g_line.Add("kavro-upgrade: crashed with signal ");
  g_line.AddNumber(signal_number);
  g_line.Add(" (");
  g_line.Add(name);
  g_line.Add(")");
  if (during_download) {
    g_line.Add(" during the upload. ");
    g_line.Add(kStoppedDownloadLine);
  }
  g_line.Add("\n");
  if (written == Trace::CrashWrite::kFallback) {
    g_line.Add("kavro-upgrade: the serial dialogue of this run is in ");
    g_line.Add(g_fallback_path);
    g_line.Add("\n");
  }
  g_line.WriteTo(STDERR_FILENO);

  if (g_job_report) {
    // The range check keeps the index inside g_job_reports. A signal that was not prepared has an
    // empty string there, so the loop below writes nothing.
    if (g_report_begun || signal_number <= 0 || signal_number >= NSIG) return;
    g_report_begun = 1;
    const std::string& report = g_job_reports[signal_number];
    const char* at = report.data();
    size_t left = report.size();
    while (left > 0) {
      ssize_t done = write(STDOUT_FILENO, at, left);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return;
      at += done;
      left -= static_cast<size_t>(done);
    }
    return;
  }
  if (!g_json || g_report_begun) return;
  g_report_begun = 1;
  g_report.Add(g_report_head);
  g_report.AddNumber(SignalStatus(signal_number));
  g_report.Add(",\"status_name\":\"");
  g_report.Add(kOutcomeSignal.name);
  g_report.Add("\",\"message\":\"Crashed with signal ");
  g_report.Add(name);
  if (during_download) {
    g_report.Add(" during the upload. ");
    g_report.Add(kStoppedDownloadLine);
  } else {
    g_report.Add(".");
  }
  g_report.Add("\",\"check\":");
  g_report.Add(g_check ? "true" : "false");
  g_report.Add(
      ",\"port\":null,\"modem\":null,\"package\":null,\"sent\":null,"
      "\"handed_to_device\":null,\"phases\":[],\"passed_over_ports\":[],\"trace\":");
  g_report.Add(written == Trace::CrashWrite::kFile       ? g_trace_file_json
               : written == Trace::CrashWrite::kFallback ? g_fallback_json
                                                         : std::string("null"));
  g_report.Add("}\n");
  g_report.WriteTo(STDOUT_FILENO);
}

// The result includes its surrounding quotes, so it can be added to a report as a whole value.
// Bytes that are not valid UTF-8 are replaced instead of throwing.
std::string JsonText(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void ArmCrashReport(Trace& trace, bool json, bool check) {
  g_json = json;
  g_check = check;
  g_trace_file_json = JsonText(trace.file_path());
  g_fallback_json = JsonText(trace.fallback_path());
  g_fallback_path = trace.fallback_path();
  g_report_head = "{\"schema\":" + std::to_string(kReportSchema) +
                  ",\"program\":" + JsonText(ProgramAndVersion()) + ",\"status\":";
  trace.ArmForCrash();
  // Installed last, so that TellCrash finds the globals above filled in.
  SetCrashReporter(TellCrash);
}

void ArmJobCrashReport(
    const std::function<std::string(int status, const std::string& message)>& make) {
  // These signals match the named cases of CrashSignalName; one added to only one of the two
  // places would lack its name or its prepared report.
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    g_job_reports[signal_number] =
        make(SignalStatus(signal_number),
             std::string("Crashed with signal ") + CrashSignalName(signal_number) + ".") +
        "\n";
  }
  g_job_report = true;
  SetCrashReporter(TellCrash);
}

void MarkReportBegun() { g_report_begun = 1; }

}  // namespace kavro
