// The modem on a serial server: the packed utility reaches kavro-modem-sim
// through Debian's ser2net over RFC 2217 on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ser2net.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

[[maybe_unused]] std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A modem on COM 1 behind ser2net, and the trace of the run.
struct ServedModem {
  // The initializers run in the order the members are declared, so the modem exists before the
  // server asks for its port.
  ServedModem(UpgradeFixture& fx, std::vector<std::string> flags)
      : modem(fx.AddModem(1, std::move(flags))),
        server(std::make_unique<Ser2net>(modem.port())),
        trace(fx.work_dir() + "/../trace.log") {
    // COM 1 now names the server's URL instead of the modem's own device, so this object has to be
    // built before fx.Start().
    fx.SetPort(1, server->url());
  }
  // A failed test shows the run's trace and ser2net's account.
  ~ServedModem() {
    // A failed ASSERT returns from the test body early, but this destructor still runs, so the
    // trace is printed for that case too.
    if (::testing::Test::HasFailure()) {
      std::printf("--- trace ---\n%s--- ser2net ---\n%s\n", ReadFileBytes(trace).c_str(),
                  server->Output().c_str());
    }
  }
  // The trace is written only if the caller hands these options to fx.Start().
  RunOptions Run() const {
    RunOptions run;
    run.environment = {"KAVRO_TRACE=" + trace};
    return run;
  }
  // Held by reference, so the fixture must outlive this object: declare it after the fixture.
  ModemSim& modem;
  std::unique_ptr<Ser2net> server;
  // The file lies one level above the working folder, so it doesn't show up in WorkFiles(), which
  // the test expects to be empty.
  std::string trace;
};

// The description goes into the firmware package and the model into the simulator's --model flag.
struct ModelCase {
  const char* name;
  const char* description;
  const char* model;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class EndToEndSerialServer : public ::testing::TestWithParam<ModelCase> {};

TEST_P(EndToEndSerialServer, WholeUpgradeThroughSer2net) {
  const ModelCase& c = GetParam();
  FirmwareShape shape;
  shape.description = c.description;
  UpgradeFixture fx(shape);
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--model", c.model});
  fx.Start(served.Run());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(90)));
  EXPECT_EQ(fx.WaitExit(), 0);
  EXPECT_EQ(fx.session().StandardError(), "");
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_EQ(summary.bad_records, 0u);
  EXPECT_TRUE(fx.ReceivedLoader(1) == fx.loader()) << "the loader differs";
  EXPECT_TRUE(fx.ReceivedFlash(1) == fx.flash()) << "the flash code differs";

  // The trace tells the negotiation and every control exchange.
  const std::string trace = ReadFileBytes(served.trace);
  // Each entry is searched for on its own, so a missing one fails separately and their order is
  // not checked. The answers 8, 1 and 1 confirm eight data bits, no parity and one stop bit.
  for (const char* entry :
       {"rfc2217: connected to 127.0.0.1 port", "rfc2217: the server sends BINARY",
        "rfc2217: the server takes BINARY", "rfc2217: the server takes COM-PORT-OPTION",
        "rfc2217: to the server: SET-BAUDRATE 38400", "rfc2217: answer: SET-BAUDRATE 38400",
        "rfc2217: answer: SET-DATASIZE 8", "rfc2217: answer: SET-PARITY 1",
        "rfc2217: answer: SET-STOPSIZE 1", "rfc2217: to the server: SET-CONTROL HARDWARE-FLOW",
        "rfc2217: answer: SET-CONTROL HARDWARE-FLOW", "rfc2217: answer: PURGE-DATA 1",
        "rfc2217: from the server: NOTIFY-MODEMSTATE",
        // ser2net on a pseudo-terminal leaves the modem lines unanswered.
        "rfc2217: no answer to SET-CONTROL DTR-ON: the server does not support it"}) {
    EXPECT_THAT(trace, HasSubstr(entry));
  }
}

// The name becomes the end of the test's name, as in
// Models/EndToEndSerialServer.WholeUpgradeThroughSer2net/Model560, so it must be unique and free
// of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(
    Models, EndToEndSerialServer,
    ::testing::Values(ModelCase{"Model560", kModel560Description, "KAVRO vimbra 560 Voice"},
                      ModelCase{"Model336", kModel336Description, "KAVRO vimbra 336 Voice"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kavro
