// Serial servers named in the domain name system: the utility runs in a
// mount namespace whose /etc/resolv.conf names a dnsmasq that the test
// starts on a loopback address of its own, and whose /etc/hosts lists none
// of the names; this machine's resolver is never asked.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/name_server.h"
#include "support/ser2net.h"
#include "support/test_ca.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the utility in a mount namespace where |resolv_conf| and |hosts| are
// /etc/resolv.conf and /etc/hosts.
RunOptions InNamespace(const std::string& resolv_conf, const std::string& hosts,
                       std::vector<std::string> environment) {
  RunOptions run;
  run.command_prefix = InMountNamespace(resolv_conf, hosts);
  run.environment = std::move(environment);
  return run;
}

class EndToEndDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanServeNames()) {
      GTEST_SKIP() << "needs root, unshare and dnsmasq (scripts/deps installs dnsmasq-base)";
    }
  }
};

TEST_F(EndToEndDns, NamesAreLookedUpOverIpv4AndIpv6AndFailuresSayWhich) {
  TestCa ca;
  const std::string server_address = LoopbackAddress(53);
  NameServer dns(ca.dir(), server_address,
                 std::string("127.0.0.1 ") + kTlsServerName + "\n::1 kavro6.test\n");
  ASSERT_TRUE(dns.Listening()) << dns.Log();
  const std::string hosts = ca.dir() + "/hosts";
  {
    std::ofstream out(hosts);
    out << "127.0.0.1 localhost\n";
  }
  auto resolv = [&](const std::string& name, const std::string& address) {
    const std::string path = ca.dir() + "/" + name;
    std::ofstream out(path);
    out << "nameserver " << address << "\n";
    return path;
  };
  const std::string answering = resolv("resolv-answering", server_address);
  // Nothing listens there: the name server cannot be reached.
  const std::string unreachable = resolv("resolv-unreachable", LoopbackAddress(54));

  // A name of the TLS server's certificate, found in DNS over IPv4: the
  // certificate's name is checked against it.
  {
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    Ser2net server(fx.AddModem(1).port(), TlsServer(ca, "server"));
    const std::string url =
        std::string("rfc2217s://") + kTlsServerName + ":" + std::to_string(server.port());
    fx.SetPort(1, url);
    const std::string trace = fx.work_dir() + "/../trace.log";
    fx.Start(
        InNamespace(answering, hosts, {"KAVRO_TLS_CA=" + ca.Cert("ca"), "KAVRO_TRACE=" + trace}));
    ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    ASSERT_TRUE(fx.WaitForText(kUploadQuestion)) << ReadFileBytes(trace) << dns.Log();
    fx.Type("n");
    EXPECT_EQ(fx.WaitExit(), 5);
    EXPECT_THAT(ReadFileBytes(trace),
                HasSubstr(std::string("dns: ") + kTlsServerName + " is 127.0.0.1"));
  }
  // A name with an IPv6 address only, served on ::1.
  {
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    Ser2netOptions v6;
    v6.address = "::1";
    Ser2net server(fx.AddModem(1).port(), v6);
    fx.SetPort(1, "rfc2217://kavro6.test:" + std::to_string(server.port()));
    fx.Start(InNamespace(answering, hosts, {}));
    ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    ASSERT_TRUE(fx.WaitForText(kUploadQuestion)) << dns.Log();
    fx.Type("n");
    EXPECT_EQ(fx.WaitExit(), 5);
  }
  // A name the server does not know, and a name server that cannot be
  // reached: 13, and the line says which.
  const struct {
    const char* name;
    std::string resolv_conf;
    std::string words;
  } kFailures[] = {
      {"unknown name", answering,
       "kavro-nowhere.test port 7001: unknown host: the name servers (" + server_address +
           ") know no address for kavro-nowhere.test"},
      {"unreachable name server", unreachable,
       "kavro-nowhere.test port 7001: the DNS server cannot be reached: none of the name "
       "servers of /etc/resolv.conf (" +
           LoopbackAddress(54) + ") answered within 5 s"},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.SetPort(1, "rfc2217s://kavro-nowhere.test:7001");
    fx.Start(InNamespace(c.resolv_conf, hosts, {}));
    ASSERT_TRUE(fx.PassOpeningQuestions("S"));
    ASSERT_TRUE(fx.WaitForText("Enter COM port nr. (1,2,3,4) ?"));
    fx.Type("1");
    EXPECT_EQ(fx.WaitExit(std::chrono::seconds(20)), 13);
    const std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "cannot open");
    ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(lines[0], HasSubstr(c.words));
  }
}

// For a server given by a name, the certificate must bear that name;
// KAVRO_TLS_NAME, the default of every port, counts only for a server given
// by its address, and is ignored with a note for a named one, where it would
// let one server's certificate pass for another's. A port's own
// KAVRO_COMn_TLS_NAME stands for any host. Only the subject alternative names
// name a server, never the subject's common name, and a wildcard stands only
// for a whole label. One listing, a port for each case.
TEST_F(EndToEndDns, ANamedServersCertificateMustBearItsName) {
  TestCa ca;
  const std::string server_address = LoopbackAddress(55);
  NameServer dns(
      ca.dir(), server_address,
      std::string("127.0.0.1 ") + kTlsServerName + "\n127.0.0.1 kavro-lab.modems.test\n");
  ASSERT_TRUE(dns.Listening()) << dns.Log();
  const std::string hosts = ca.dir() + "/hosts";
  const std::string resolv_conf = ca.dir() + "/resolv.conf";
  ASSERT_TRUE(WriteFileBytes(hosts, "127.0.0.1 localhost\n"));
  ASSERT_TRUE(WriteFileBytes(resolv_conf, "nameserver " + server_address + "\n"));
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  auto server = [&](int com, const std::string& name) {
    return std::make_unique<Ser2net>(fx.AddModem(com).port(), TlsServer(ca, name));
  };
  auto url = [](const std::string& host, const std::unique_ptr<Ser2net>& on) {
    return "rfc2217s://" + host + ":" + std::to_string(on->port());
  };
  // Only for another-server.test.
  const std::unique_ptr<Ser2net> other = server(1, "wrong_name");
  const std::unique_ptr<Ser2net> wildcard = server(3, "wildcard");
  const std::unique_ptr<Ser2net> common_name = server(4, "cn_only");
  std::vector<std::string> command = InMountNamespace(resolv_conf, hosts);
  command.insert(command.end(), {fx.program(), "--list-ports", "--json"});
  std::string output;
  const int status = RunProgram(
      command, &output, fx.work_dir(),
      {"KAVRO_COM1=" + url(kTlsServerName, other), "KAVRO_COM2=" + url(kTlsServerName, other),
       "KAVRO_COM2_TLS_NAME=another-server.test",
       "KAVRO_COM3=" + url("kavro-lab.modems.test", wildcard),
       "KAVRO_COM4=" + url("127.0.0.1", common_name),
       "KAVRO_COM4_TLS_NAME=" + std::string(kTlsServerName), "KAVRO_TLS_NAME=another-server.test",
       "KAVRO_TLS_CA=" + ca.Cert("ca")});
  ASSERT_EQ(status, 0) << output << dns.Log();
  const std::vector<std::string> json = LinesWith(output, "{\"schema\"");
  ASSERT_EQ(json.size(), 1u) << output;
  const nlohmann::json report = nlohmann::json::parse(json[0], nullptr, false);
  ASSERT_TRUE(report.is_object()) << output;
  const nlohmann::json& ports = report["com_ports"];
  ASSERT_EQ(ports.size(), 4u) << output;

  EXPECT_EQ(ports[1]["tls"]["peer_subject"], "CN=another-server.test") << ports[1];
  const struct {
    int com;
    std::string words;
  } kRefused[] = {
      {1, "the server's certificate is for another name: it names another-server.test, not " +
              std::string(kTlsServerName)},
      {3, std::string("it names ") + kTlsWildcardName + ", not kavro-lab.modems.test"},
      {4, "(CN=" + std::string(kTlsServerName) +
              ") names no DNS name or address among its subject alternative names, which alone "
              "name a server: it must name " +
              kTlsServerName + " (KAVRO_COM4_TLS_NAME)"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.com);
    const nlohmann::json& tls = ports[c.com - 1]["tls"];
    EXPECT_TRUE(tls["version"].is_null()) << tls;
    ASSERT_TRUE(tls["failure"].is_string()) << tls;
    EXPECT_THAT(tls["failure"].get<std::string>(), HasSubstr(c.words));
    EXPECT_THAT(tls["failure"].get<std::string>(), Not(HasSubstr("KAVRO_TLS_NAME")));
  }
  const std::vector<std::string> notes = LinesWith(output, "note: KAVRO_TLS_NAME");
  ASSERT_EQ(notes.size(), 2u) << output;
  EXPECT_THAT(notes[0], HasSubstr("KAVRO_TLS_NAME (another-server.test) is ignored for " +
                                  std::string(kTlsServerName) +
                                  ": it applies only to a server given by its address"));
  EXPECT_THAT(notes[1], HasSubstr("is ignored for kavro-lab.modems.test"));
}

// Each wait of the open of a serial server ends at a termination signal,
// with 128 + its number and --check's JSON report: the name's look-up
// (a name server that takes the question and never answers), the TLS
// handshake and the telnet negotiation (servers that take the connection
// and never say a word), each far longer than the run is given to end.
TEST_F(EndToEndDns, EveryWaitOfTheOpenEndsAtASignalWithItsReport) {
  TestCa ca;
  const std::string mute_address = LoopbackAddress(56);
  int mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, mute_address.c_str(), &address.sin_addr), 1);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string hosts = ca.dir() + "/hosts";
  const std::string resolv_conf = ca.dir() + "/resolv.conf";
  ASSERT_TRUE(WriteFileBytes(hosts, "127.0.0.1 localhost\n"));
  ASSERT_TRUE(WriteFileBytes(resolv_conf, "nameserver " + mute_address + "\n"));
  LoopbackPort silent(LoopbackPort::kSilent);
  const std::string port = std::to_string(silent.port());
  const struct {
    const char* wait;
    std::string device;
    const char* traced;  // the trace's note that the wait has begun
    int signal_number;
  } kCases[] = {
      {"name look-up", "rfc2217s://kavro-nowhere.test:7001", "dns: asking", SIGHUP},
      {"TLS handshake", "rfc2217s://127.0.0.1:" + port, "tls: handshake with", SIGTERM},
      {"telnet negotiation", "rfc2217://127.0.0.1:" + port, "rfc2217: asked for BINARY", SIGINT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wait);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.SetPort(1, c.device);
    RunOptions run = fx.Traced(InNamespace(resolv_conf, hosts, {"KAVRO_TLS_CA=" + ca.Cert("ca")}));
    run.arguments = {"--check", "--com", "1", "--json"};
    run.capture_standard_output = true;
    fx.Start(run);
    ASSERT_TRUE(fx.session().WaitFor(
        [&] { return ReadFileBytes(fx.trace_path()).find(c.traced) != std::string::npos; },
        std::chrono::seconds(10)))
        << ReadFileBytes(fx.trace_path());
    fx.session().WaitFor([] { return false; }, std::chrono::milliseconds(300));
    fx.session().Kill(c.signal_number);
    EXPECT_EQ(fx.WaitExit(std::chrono::seconds(3)), 128 + c.signal_number)
        << ReadFileBytes(fx.trace_path());
    const std::string output = fx.session().StandardOutput();
    const nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["status"], 128 + c.signal_number);
  }
  ::close(mute);
}

}  // namespace
}  // namespace kavro
