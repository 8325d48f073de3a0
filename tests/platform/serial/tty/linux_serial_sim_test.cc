// The serial layer against the simulated modem, which takes bytes no faster
// than a real line carries them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kavro-firmware-gen/firmware_gen.h"
#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "support/modem_sim.h"

namespace kavro {
namespace {

using Steady = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Collects what the modem sends until |pattern| has come or |wait| is over,
// as the upgrade's own waits do.
std::string AwaitText(SerialPort* port, const std::string& pattern,
                      std::chrono::milliseconds wait) {
  std::string got;
  auto end = Steady::now() + wait;
  const int64_t end_ns = MonotonicNs() + std::chrono::nanoseconds(wait).count();
  while (got.find(pattern) == std::string::npos && Steady::now() < end) {
    if (port->CharWaiting(end_ns)) got += static_cast<char>(port->ReadChar());
  }
  return got;
}

TEST(LinuxSerialWithModemSim, LoaderDrainsAsTheModemTakesItAndItsAnswerComesInTime) {
  ModemSim sim({"--pace"});
  ExitChain exits;
  Trace trace;
  ComPorts layer(exits, trace, [&](int) { return sim.port(); });
  SerialPort* port = layer.OpenPort(0, 38400);
  ASSERT_NE(port, nullptr);
  port->SetHardwareFlow(1800, 200, true, true);
  port->FlushInput();
  port->SendText("AT**\r");
  ASSERT_THAT(AwaitText(port, "Download initiated ..", std::chrono::seconds(5)),
              HasSubstr("Download initiated .."))
      << sim.Log();

  const std::string loader = firmware::DeliveredLoader();
  size_t queued = 0;
  auto deadline = Steady::now() + std::chrono::seconds(30);
  const int64_t deadline_ns = MonotonicNs() + 30LL * 1000000000;
  while (queued < loader.size() && Steady::now() < deadline) {
    for (size_t room = port->OutputRoom(); room > 0 && queued < loader.size(); --room) {
      port->PutByte(static_cast<uint8_t>(loader[queued++]));
    }
    if (queued < loader.size()) port->Idle(deadline_ns);
  }
  while (port->OutputWaiting() > 0 && Steady::now() < deadline) port->Idle(deadline_ns);
  ASSERT_EQ(port->OutputWaiting(), 0u);

  // Once the output has drained the modem has the whole loader: the loader's
  // request comes within the 2 s that the upgrade gives it.
  EXPECT_THAT(AwaitText(port, "Download flash code", std::chrono::seconds(2)),
              HasSubstr("Download flash code"))
      << sim.Log();
  EXPECT_EQ(layer.SerialStatus(), kSerialOk);
  layer.ClosePort(port);
  sim.Stop();
  ModemSimSummary summary = sim.Summary();
  EXPECT_EQ(summary.loader_bytes, loader.size());
  EXPECT_EQ(summary.bad_records, 0u);
  // How long the line stood idle during the transfer: a figure, not a test.
  ::testing::Test::RecordProperty("line_idle_ms", std::to_string(summary.idle_ms));
}

}  // namespace
}  // namespace kavro
