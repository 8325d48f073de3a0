// The modem on a serial server: the packed utility reaches kavro-modem-sim
// through Debian's ser2net over RFC 2217 on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/speed_probe_cases.h"
#include "support/ser2net.h"
#include "support/served_modem.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ModelCase {
  const char* name;
  const char* description;
  const char* model;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class EndToEndSerialServer : public ::testing::TestWithParam<ModelCase> {};

TEST_P(EndToEndSerialServer, WholeUpgradeThroughSer2net) {
  const ModelCase& c = GetParam();
  UpgradeFixture fx({.description = c.description});
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--model", c.model});
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(90)));
  EXPECT_EQ(fx.ExpectCompleteUpload(fx.WaitExit()).bad_records, 0u);
  EXPECT_THAT(LinesWith(fx.session().StandardError(), "COM1"), IsEmpty())
      << fx.session().StandardError();
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());

  // The trace tells the negotiation and every control exchange.
  const std::string trace = ReadFileBytes(fx.trace_path());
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

INSTANTIATE_TEST_SUITE_P(
    Models, EndToEndSerialServer,
    ::testing::Values(ModelCase{"Model560", kModel560Description, "KAVRO vimbra 560 Voice"},
                      ModelCase{"Model336", kModel336Description, "KAVRO vimbra 336 Voice"}),
    [](const auto& test) { return std::string(test.param.name); });

// The speed probe on 2-times and 4-times PC ports behind the server: every
// rate it tries goes over RFC 2217, and the line ends at 38400 bit/s.
class EndToEndSerialServerProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EndToEndSerialServerProbe, FindsTheFasterPortOverTheNetwork) {
  const ProbeCase& c = GetParam();
  UpgradeFixture fx({.description = c.description});
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, ProbeModemFlags(c));
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM1"));
  ASSERT_TRUE(fx.WaitForRow(8, "2 Identifying modem on COM1", std::chrono::seconds(40)));
  EXPECT_EQ(fx.Row(7), c.announcement);
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 5);
  EXPECT_EQ(fx.LineRateAt(1, "ATI3"), 38400u) << fx.modem(1).Log();
  // The answers to the rates set, not to the queries of a transfer (0).
  std::vector<uint32_t> answered;
  bool query = false;
  for (const std::string& line : LinesWith(ReadFileBytes(fx.trace_path()), "SET-BAUDRATE ")) {
    if (line.find("to the server: SET-BAUDRATE") != std::string::npos) {
      query = line.ends_with(" 0");
    } else if (line.find("answer: SET-BAUDRATE ") != std::string::npos && !query) {
      answered.push_back(static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1))));
    }
  }
  EXPECT_EQ(answered, c.rates);
}

INSTANTIATE_TEST_SUITE_P(Ports, EndToEndSerialServerProbe, ::testing::ValuesIn(ServedProbeCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// A serial server that cannot be had: the open fails with outcome 13, and
// one line on standard error names the host, the port and why. (A name that
// no one knows: EndToEndDns, against a name server of the test's own.)
TEST(EndToEndSerialServerFault, AServerThatCannotBeReachedEndsWithOutcome13) {
  LoopbackPort refusing(LoopbackPort::kRefusing);
  LoopbackPort silent(LoopbackPort::kSilent);
  const struct {
    const char* name;
    std::string url;
    std::string where;
    const char* reason;
  } kCases[] = {
      {"refused", "rfc2217://127.0.0.1:" + std::to_string(refusing.port()),
       "127.0.0.1 port " + std::to_string(refusing.port()), "connection refused"},
      {"no answer", "rfc2217://127.0.0.1:" + std::to_string(silent.port()),
       "127.0.0.1 port " + std::to_string(silent.port()), "no answer within 5 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.SetPort(1, c.url);
    fx.Start();
    ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    // A port named by a URL counts as listed: the open decides.
    ASSERT_TRUE(fx.WaitForRow(4, "Found COM 1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fx.WaitExit(std::chrono::seconds(20)), 13);
    std::printf("%s: the open failed after %.2f s\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(fx.Row(6), "Unexpected error on COM1");
    const std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "cannot open");
    ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(lines[0],
                HasSubstr("cannot open COM1 (" + c.url + "): " + c.where + ": " + c.reason));
  }
}

// ser2net goes away while the flash code is on its way: the upload fails at
// once with outcome 8 and a line that names the server.
TEST(EndToEndSerialServerFault, AServerKilledMidTransferEndsWithOutcome8) {
  // About 30 s of line time: the kill comes well inside it.
  UpgradeFixture fx({.flash_records = 1500});
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {});
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code", std::chrono::seconds(30)));
  ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
  served.server->Kill();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(20)), 8);
  std::printf("the upload failed %.2f s after the kill\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_EQ(fx.Row(24), "Upload failed. Turn off Modem and try again.");
  const std::vector<std::string> lost = LinesWith(fx.session().StandardError(), "lost the line");
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0], HasSubstr("COM1 (" + served.server->url() + ")"));
  // Whether the read sees the end or a reset, or the write a broken pipe
  // first, is down to timing: each is told as the server gone.
  EXPECT_THAT(lost[0], HasSubstr("the server closed the connection"));
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
}

// ser2net stopped (SIGSTOP) a few seconds into the flash code: the socket's
// buffers would take every byte while the server reads nothing. The port
// asks the server for its rate every couple of seconds during a transfer;
// after 5 s without a word the upload fails with 8 and one line names the
// server's host and port.
TEST(EndToEndSerialServerFault, AServerThatStopsDuringTheUploadEndsWithOutcome8) {
  UpgradeFixture fx({.flash_records = 1500});  // about 30 s of line time
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--pace"});
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code", std::chrono::seconds(30)));
  ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
  fx.session().WaitFor([] { return false; }, std::chrono::milliseconds(3000));
  served.server->Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  const std::optional<int> status = fx.WaitExit(std::chrono::seconds(30));
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  served.server->Signal(SIGCONT);
  EXPECT_EQ(status, 8);
  std::printf("the upload failed %.2f s after the server stopped\n", after);
  EXPECT_EQ(fx.Row(24), "Upload failed. Turn off Modem and try again.");
  const std::vector<std::string> lost = LinesWith(fx.session().StandardError(), "lost the line");
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0],
              HasSubstr("the server 127.0.0.1 port " + std::to_string(served.server->port()) +
                        " has answered nothing for 5 s"));
  EXPECT_THAT(ReadFileBytes(fx.trace_path()), HasSubstr("rfc2217: to the server: SET-BAUDRATE 0"));
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  EXPECT_LT(fx.StopModem(1).flash_bytes, fx.flash().size());
}

// A proxy between the program and ser2net, one connection at a time, that
// passes everything on until |swallow_after| bytes have come from the
// program; from then on it reads
// what comes, passes nothing either way and sends telnet's NOP each second.
class SwallowingProxy {
 public:
  SwallowingProxy(uint16_t server_port, size_t swallow_after)
      : server_port_(server_port), swallow_after_(swallow_after) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SwallowingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  void Run() {
    int client = -1, server = -1;
    size_t taken = 0;
    auto last_nop = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      ::poll(fds, 3, 20);
      if ((fds[0].revents & POLLIN) != 0 && client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server = ConnectToLoopback(server_port_);
        EXPECT_GE(server, 0) << "connect(127.0.0.1:" << server_port_ << ")";
      }
      const bool swallowing = taken >= swallow_after_;
      char buffer[4096];
      if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) {
          // The port closed (the run reopens it for each rate): the next
          // connection is served afresh, with the count going on.
          ::close(client);
          ::close(server);
          client = server = -1;
          continue;
        }
        taken += static_cast<size_t>(n);
        if (!swallowing) ::send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (server >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) {
          // ser2net ends a connection that came before it let the last go:
          // the program sees it end, as without the proxy, and tries again.
          ::close(client);
          ::close(server);
          client = server = -1;
          continue;
        }
        if (!swallowing) ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (swallowing && std::chrono::steady_clock::now() - last_nop > std::chrono::seconds(1)) {
        const char nop[] = {'\xff', '\xf1'};
        ::send(client, nop, sizeof nop, MSG_NOSIGNAL);
        last_nop = std::chrono::steady_clock::now();
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  uint16_t server_port_;
  size_t swallow_after_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The proxy swallows the line's bytes a few thousand bytes into the flash
// code and keeps the connection busy with NOPs: the run must not take them
// for the server's answers and send the rest into the void. It fails with 8
// once the rate query has gone unanswered for 5 s, long before the end.
TEST(EndToEndSerialServerFault, AProxyThatSwallowsTheLineAndSendsNopsEndsWithOutcome8) {
  UpgradeFixture fx({.flash_records = 1500});  // about 30 s of line time
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--pace"});
  SwallowingProxy proxy(served.server->port(), 20000);
  fx.SetPort(1, proxy.url());
  const auto start = std::chrono::steady_clock::now();
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(60)), 8);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("the run ended after %.1f s\n", seconds);
  const std::vector<std::string> lost = LinesWith(fx.session().StandardError(), "lost the line");
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0], HasSubstr("has answered nothing for 5 s"));
  EXPECT_LT(fx.StopModem(1).flash_bytes, 20000u);
}

// The modem stops taking bytes (CTS held low at its line) early in the
// flash code. ser2net's UART holds them, and ser2net with the system's
// socket buffers takes the rest of the flash code, as it would take the
// next 400 KB: the port hands it over at the line's pace and the transfer
// ends on schedule, but the modem never restarts. The run ends with outcome
// 9, and ser2net, whose line stays held, is stopped all the same. (A server
// that stops taking bytes fills the port's own queue: Rfc2217PortTest.)
TEST(EndToEndSerialServerFault, AModemThatStopsReadingFailsTheRestart) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--stop-reading-at", "2000"});
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code", std::chrono::seconds(30)));
  ASSERT_TRUE(fx.WaitForRow(24, "Waiting for modem to restart", std::chrono::seconds(30)));
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(120)), 9);
  EXPECT_EQ(fx.Row(24), "Modem failed to restart. Turn off Modem and try again.");
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  EXPECT_EQ(fx.StopModem(1).flash_bytes, 2000u);
  // With its line held, ser2net ignores SIGTERM; Stop ends it all the same.
  served.server->Stop();
}

// The delivered image sizes through ser2net to a modem that takes bytes no
// faster than its 38400 bit/s line: the line must stand idle less than 0.5%
// of the transfer time, the network's buffers notwithstanding. About 110 s:
// the suite's first pass runs it, the sanitized pass leaves it out.
TEST(SlowSerialServer, DeliveredSizeThroughSer2netKeepsTheLineBusy) {
  UpgradeFixture fx({.delivered = true});
  ASSERT_TRUE(fx.ready());
  ServedModem served(fx, {"--pace"});
  const auto start = std::chrono::steady_clock::now();
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, kSuccessLine, std::chrono::seconds(280)));
  EXPECT_EQ(fx.WaitExit(), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_THAT(LinesWith(fx.session().StandardError(), "COM1"), IsEmpty())
      << fx.session().StandardError();
  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_EQ(summary.bad_records, 0u);
  EXPECT_TRUE(fx.ModemGotBothImages(1));
  const double line_seconds =
      static_cast<double>(fx.loader().size() + fx.flash().size()) * 10 / 38400;
  const double transfer_seconds = static_cast<double>(summary.transfer_ms) / 1000;
  const double idle_seconds = static_cast<double>(summary.idle_ms) / 1000;
  std::printf(
      "through ser2net: whole run %.1f s, transfers %.1f s (line minimum %.1f s, ratio %.4f),"
      " line idle %.2f s (%.3f%% of the transfers)\n",
      seconds, transfer_seconds, line_seconds, transfer_seconds / line_seconds, idle_seconds,
      100 * idle_seconds / transfer_seconds);
  EXPECT_LT(summary.idle_ms * 200, summary.transfer_ms)
      << "the line stood idle " << summary.idle_ms << " ms of " << summary.transfer_ms << " ms";
}

}  // namespace
}  // namespace kavro
