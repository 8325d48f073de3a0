// The run's JSON report: valid JSON whatever bytes a modem or a device sent,
// and the words of every kind of ending.
#include "report/report_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "modem/identify_modem.h"
#include "status/status.h"

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A modem that sends junk, a device name with control bytes and bytes that
// are no UTF-8 must not break the report a script parses.
TEST(RunReport, TextsFromOutsideGiveValidJson) {
  FakePlatform fake;
  Upgrade& upgrade = fake.upgrade;
  upgrade.Facts.modem_answer = std::string("KAVRO\xff\xfe vimbra \x01\x1b[2J\"V1.10OK", 27);
  upgrade.Facts.modem_model = "KAVRO\xc3";
  upgrade.Facts.passed_over_ports.push_back({2, "/dev/tty\n\"x\"", "busy: \x80"});
  upgrade.ModemFound = true;
  PortIdentity port;
  port.device = "/dev/ttyUSB0";
  port.usb = true;
  port.product = "UART \xe2\x82";
  PackageSummary package;
  package.header_bytes = 48;
  package.description = std::string("KAVRO vimbra 560 Voice V1.20,\0\0\0\0\0\0\0\0\0\0", 39);

  ReportInput input;
  input.status = kOutcomeModemMismatch;
  input.message = "The modem does not match this upgrade.";
  input.facts = &upgrade.Facts;
  input.com = upgrade.PortDigit - '0';
  input.port = &port;
  input.package = &package;
  const std::string text = RunReportJson(input);

  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  json report = json::parse(text);  // throws on anything that is not JSON
  EXPECT_EQ(report["status"], 4);
  EXPECT_THAT(report["modem"]["answer"].get<std::string>(), HasSubstr("\x1b[2J\"V1.10"));
  EXPECT_THAT(report["modem"]["answer"].get<std::string>(), HasSubstr("\xef\xbf\xbd"));
  EXPECT_EQ(report["passed_over_ports"][0]["device"], "/dev/tty\n\"x\"");
  EXPECT_EQ(report["package"]["description"], "KAVRO vimbra 560 Voice V1.20,");
  EXPECT_EQ(report["port"]["usb"]["vendor_id"], nullptr);
  EXPECT_EQ(report["sent"]["flash"], nullptr);
}

// A run that ended before it began still gives every field.
TEST(RunReport, ARunThatNeverStartedHasEveryField) {
  ReportInput input;
  input.status = 64;
  input.message = "unknown option /?";
  json report = json::parse(RunReportJson(input));
  for (const char* field : {"schema", "program", "status", "status_name", "message", "check",
                            "port", "modem", "package", "signature", "sent", "handed_to_device",
                            "phases", "passed_over_ports", "trace", "holders_unchecked"}) {
    EXPECT_TRUE(report.contains(field)) << field;
  }
  EXPECT_EQ(report["schema"], kReportSchema);
  EXPECT_EQ(report["message"], "unknown option /?");
}

// The line runs at the rate the port was set to times the adapter's clock:
// a 16C950 at four times its base clock carries 4 x 38400 bit/s.
TEST(RunReport, TheLineRateIsThePortsRateTimesItsClock) {
  const struct {
    unsigned rate;
    int clock;
    json line_rate;
  } kCases[] = {
      {38400, 1, 38400}, {38400, 4, 153600},  {19200, 2, 38400},
      {0, 4, nullptr},   {38400, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " x " + std::to_string(c.clock));
    RunFacts facts;
    facts.port_rate = c.rate;
    facts.port_clock = c.clock;
    PortIdentity port;
    port.device = "/dev/ttyS0";
    ReportInput input;
    input.status = 0;
    input.facts = &facts;
    input.com = 1;
    input.port = &port;
    json report = json::parse(RunReportJson(input));
    EXPECT_EQ(report["port"]["line_rate"], c.line_rate);
    EXPECT_EQ(report["port"]["port_clock"], c.clock == 0 ? json(nullptr) : json(c.clock));
  }
}

TEST(RunReport, MessageOfEveryKindOfEnding) {
  const std::vector<IoFailure> failures = {
      {&kIoInputEnded, "", "", "the keyboard input ended before the question was answered"},
      {&kIoOpenFailed, "open", "/tmp/k\x1b[2J", "No such file or directory"},
  };
  const struct {
    int status;
    bool check;
    const char* message;
  } kCases[] = {
      {0, false, "Firmware upload to Modem completed succesfully"},
      {0, true, kCheckEndLine},
      {2, false, "The user answered N to a proceed question."},
      {13, false, "Unexpected error on COM3"},
      {6, true, "The Modem is already upgraded."},
      {107, false, "the keyboard input ended before the question was answered (I/O failure 107)"},
      // The file's name as the line on standard error shows it: no control
      // byte reaches a terminal that prints the report.
      {101, false, "open(/tmp/k^[[2J): No such file or directory (I/O failure 101)"},
      {kOutcomeProtocolFailure, false, "Failed to initialize protocol."},
      {143, false, "Stopped by signal SIGTERM."},
      {105, false, "Ended with status 105."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RunMessage(c.status, '3', c.check, failures), c.message);
  }
}

// A script tells the endings apart by "status_name": by the row the run
// recorded where the number alone cannot say which it is.
TEST(RunReport, StatusNameOfEveryKindOfEnding) {
  const struct {
    int status;
    const Status* row;
    json name;
  } kCases[] = {
      {6, nullptr, "already_upgraded"},    {100, &kIoReadPastEnd, "read_past_end"},
      {100, &kIoNoPackage, "no_package"},  {64, nullptr, "usage"},
      {143, nullptr, "stopped_by_signal"}, {77, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    ReportInput input;
    input.status = c.status;
    input.status_row = c.row;
    json report = json::parse(RunReportJson(input));
    EXPECT_EQ(report["status_name"], c.name);
    EXPECT_EQ(report["status"], c.status);
  }
}

}  // namespace
}  // namespace kavro
