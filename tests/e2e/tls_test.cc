// The modem on a serial server inside TLS: the packed utility reaches
// kavro-modem-sim through Debian's ser2net with a TLS accepter, whose
// certificates come from a CA the test makes with openssl.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "support/ser2net.h"
#include "support/served_modem.h"
#include "support/spawned.h"
#include "support/test_ca.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Answers the opening questions and names COM |digit| by hand.
::testing::AssertionResult ChoosePortByHand(UpgradeFixture& fx, const char* digit) {
  auto asked = fx.PassOpeningQuestions("S");
  if (!asked) return asked;
  auto port = fx.WaitForText("Enter COM port nr. (1,2,3,4) ?");
  if (!port) return port;
  fx.Type(digit);
  return ::testing::AssertionSuccess();
}

// A modem on COM 1 behind ser2net over TLS, and the settings of a traced run
// that trusts |ca|.
struct TlsModem : ServedModem {
  TlsModem(UpgradeFixture& fx, const TestCa& ca, std::vector<std::string> flags,
           const Ser2netOptions& options)
      : ServedModem(fx, std::move(flags), options), ca_file(ca.Cert("ca")) {}
  RunOptions Run(std::vector<std::string> environment = {}) const {
    RunOptions run;
    run.environment = {"KAVRO_TRACE=" + trace, "KAVRO_TLS_CA=" + ca_file};
    for (std::string& setting : environment) run.environment.push_back(std::move(setting));
    return run;
  }
  std::string ca_file;
};

TEST(EndToEndTlsServer, AWholeUpgradeArrivesByteForByte) {
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  TlsModem served(fx, ca, {}, TlsServer(ca, "server"));
  RunOptions run = served.Run();
  run.arguments = {"--json", "--yes"};
  run.capture_standard_output = true;
  fx.Start(run);
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(90)), 0);
  EXPECT_THAT(LinesWith(fx.StandardErrorBesideUnsetPorts(), "kavro-upgrade:"), IsEmpty())
      << fx.session().StandardError();
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  const ModemSimSummary summary = fx.StopModem(1);
  EXPECT_EQ(summary.bad_records, 0u);
  EXPECT_TRUE(fx.ReceivedLoader(1) == fx.loader()) << "the loader differs";
  EXPECT_TRUE(fx.ReceivedFlash(1) == fx.flash()) << "the flash code differs";

  // The trace says what protects the line: version, cipher, server.
  const std::string trace = ReadFileBytes(served.trace);
  EXPECT_THAT(trace, HasSubstr("tls: TLSv1.3, TLS_"));
  EXPECT_THAT(trace, HasSubstr(std::string("server CN=") + kTlsServerName +
                               ", issued by CN=Kavro Test CA"));
  EXPECT_THAT(trace, HasSubstr("rfc2217: answer: SET-BAUDRATE 38400"));

  const std::string output = fx.session().StandardOutput();
  const nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["port"]["device"], served.server->url());
  EXPECT_EQ(report["port"]["transport"], "tls");
  EXPECT_EQ(report["port"]["tls"]["version"], "TLSv1.3");
  EXPECT_EQ(report["port"]["tls"]["peer_subject"], std::string("CN=") + kTlsServerName);
}

// Every rate of the speed probe is a connection of its own, each with its
// handshake; the line ends at 38400 bit/s on a 4-times port.
TEST(EndToEndTlsServer, TheProbeFindsAFourTimesPort) {
  TestCa ca;
  FirmwareShape shape;
  shape.description = kModel336Description;
  UpgradeFixture fx(shape);
  ASSERT_TRUE(fx.ready());
  TlsModem served(fx, ca, {"--model", "KAVRO vimbra 336 Voice", "--port-clock", "4"},
                  TlsServer(ca, "server"));
  fx.Start(served.Run());
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM1"));
  ASSERT_TRUE(fx.WaitForRow(8, "2 Identifying modem on COM1", std::chrono::seconds(40)));
  EXPECT_EQ(fx.Row(7), "4 * speed port found.");
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 5);
  EXPECT_EQ(fx.LineRateAt(1, "ATI3"), 38400u) << fx.modem(1).Log();
  EXPECT_GE(LinesWith(ReadFileBytes(served.trace), "tls: TLSv1.3").size(), 4u);
}

// A server the port cannot trust or reach over TLS: by hand the run ends
// with 13 and one line that names the host and why; the search passes the
// port over with the same words.
TEST(EndToEndTlsFault, EachFailureIsNamedByHandAndPassedOverInTheSearch) {
  TestCa ca;
  LoopbackPort silent(LoopbackPort::kSilent);
  const std::string silent_url = "rfc2217s://127.0.0.1:" + std::to_string(silent.port());
  const struct {
    const char* name;
    Ser2netOptions server;  // tls empty and |plain|: a plain server
    bool plain;
    std::vector<std::string> environment;
    const char* words;
  } kCases[] = {
      {"unknown CA",
       TlsServer(ca, "stranger_server"),
       false,
       {},
       "comes from an unknown CA: none of the trusted CAs signed it"},
      {"wrong name",
       TlsServer(ca, "wrong_name"),
       false,
       {},
       "the server's certificate is for another name: it names another-server.test, not "
       "127.0.0.1"},
      {"expired", TlsServer(ca, "expired"), false, {}, "expired on Jan  2 00:00:00 2020 GMT"},
      {"no TLS", {}, true, {}, "the server speaks no TLS"},
      {"no client certificate",
       TlsServer(ca, "server", true),
       false,
       {},
       "the server closed the line right after the TLS handshake: it may refuse a client "
       "without a certificate"},
      {"refused client certificate",
       TlsServer(ca, "server", true),
       false,
       {"KAVRO_COM1_TLS_CERT=" + ca.Cert("stranger_client"),
        "KAVRO_COM1_TLS_KEY=" + ca.Key("stranger_client")},
       "the server closed the line right after the TLS handshake: it may refuse the client "
       "certificate KAVRO_COM1_TLS_CERT"},
      {"silent", {}, false, {}, "the TLS handshake has not finished within 10 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    std::unique_ptr<Ser2net> server;
    std::string url = silent_url;
    if (c.plain || !c.server.tls.empty()) {
      server = std::make_unique<Ser2net>(fx.AddModem(1).port(), c.server);
      url = server->url();
      if (c.plain) url.replace(0, 10, "rfc2217s://");
    }
    fx.SetPort(1, url);
    RunOptions run;
    run.environment = {"KAVRO_TLS_CA=" + ca.Cert("ca")};
    for (const std::string& setting : c.environment) run.environment.push_back(setting);
    fx.Start(run);
    ASSERT_TRUE(ChoosePortByHand(fx, "1"));
    EXPECT_EQ(fx.WaitExit(std::chrono::seconds(30)), 13);
    EXPECT_THAT(fx.Screen(), HasSubstr("Unexpected error on COM1"));
    const std::string where = "127.0.0.1 port " + url.substr(url.rfind(':') + 1);
    const std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "cannot open");
    ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(lines[0], HasSubstr("cannot open COM1 (" + url + "): " + where + ": "));
    EXPECT_THAT(lines[0], HasSubstr(c.words));
    EXPECT_TRUE(fx.LeftNothingBehind());

    if (std::string(c.name) == "silent") continue;  // the search would wait as long again
    UpgradeFixture search;
    ASSERT_TRUE(search.ready());
    search.SetPort(1, url);
    search.Start(run);
    ASSERT_TRUE(search.PassOpeningQuestions("\r"));
    EXPECT_EQ(search.WaitExit(std::chrono::seconds(30)), 3);
    const std::vector<std::string> passed =
        LinesWith(search.session().StandardError(), "the search passed over COM1");
    ASSERT_EQ(passed.size(), 1u) << search.session().StandardError();
    EXPECT_THAT(passed[0], HasSubstr(where + ": "));
    EXPECT_THAT(passed[0], HasSubstr(c.words));
    EXPECT_THAT(search.session().StandardError(), Not(HasSubstr("cannot open")));
  }
}

// ser2net with clientauth takes the certificate its CA signed: the run
// reaches the upload question. A key that others can read is used, with a
// warning.
TEST(EndToEndTlsServer, AClientCertificateOfTheServersCaIsAccepted) {
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  ASSERT_EQ(::chmod(ca.Key("client").c_str(), 0644), 0);
  TlsModem served(fx, ca, {}, TlsServer(ca, "server", true));
  fx.Start(
      served.Run({"KAVRO_TLS_CERT=" + ca.Cert("client"), "KAVRO_TLS_KEY=" + ca.Key("client")}));
  ASSERT_TRUE(ChoosePortByHand(fx, "1"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 5);
  const std::vector<std::string> warnings =
      LinesWith(fx.session().StandardError(), "warning: other users can read the private key");
  ASSERT_EQ(warnings.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(warnings[0], HasSubstr("KAVRO_TLS_KEY (" + ca.Key("client") + ") (mode 0644)"));
}

// ser2net stopped (SIGSTOP) in the flash code: TLS hides nothing of it, the
// upload fails with 8 and names the server.
TEST(EndToEndTlsFault, AServerThatStopsDuringTheUploadEndsWithOutcome8) {
  TestCa ca;
  FirmwareShape shape;
  shape.flash_records = 1500;  // about 30 s of line time
  UpgradeFixture fx(shape);
  ASSERT_TRUE(fx.ready());
  TlsModem served(fx, ca, {"--pace"}, TlsServer(ca, "server"));
  fx.Start(served.Run());
  ASSERT_TRUE(fx.AcceptUpload());
  ASSERT_TRUE(fx.WaitForRow(1, "4 Uploading flash code", std::chrono::seconds(30)));
  ASSERT_TRUE(fx.WaitForRow(20, "Ascii   Started"));
  fx.session().WaitFor([] { return false; }, std::chrono::milliseconds(3000));
  served.server->Signal(SIGSTOP);
  const std::optional<int> status = fx.WaitExit(std::chrono::seconds(30));
  served.server->Signal(SIGCONT);
  EXPECT_EQ(status, 8);
  EXPECT_EQ(fx.Row(24), "Upload failed. Turn off Modem and try again.");
  const std::vector<std::string> lost = LinesWith(fx.session().StandardError(), "lost the line");
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0],
              HasSubstr("the server 127.0.0.1 port " + std::to_string(served.server->port()) +
                        " has answered nothing for 5 s"));
  EXPECT_THAT(fx.WorkFiles(), IsEmpty());
  EXPECT_LT(fx.StopModem(1).flash_bytes, fx.flash().size());
}

// --list-ports makes the handshake with a TLS server, to show what the port
// would be protected by, or why it cannot be; a bad name is named as a run
// names it, with no connection, and a client key that others can read gets
// the run's warning.
TEST(EndToEndTlsServer, ListPortsShowsTheTransportVersionAndServer) {
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  ASSERT_EQ(::chmod(ca.Key("client").c_str(), 0644), 0);
  Ser2net good(fx.AddModem(1).port(), TlsServer(ca, "server"));
  Ser2net stranger(fx.AddModem(2).port(), TlsServer(ca, "stranger_server"));
  // A server given by its address, with the name its certificate bears set
  // for that port alone.
  Ser2net named(fx.AddModem(3).port(), TlsServer(ca, "wrong_name"));
  std::string output;
  int status =
      RunProgram({fx.program(), "--list-ports"}, &output, fx.work_dir(),
                 {"KAVRO_COM1=" + good.url(), "KAVRO_COM2=" + stranger.url(),
                  "KAVRO_COM3=" + named.url(), "KAVRO_COM3_TLS_NAME=another-server.test",
                  "KAVRO_COM4=rfc2217s://h:0", "KAVRO_TLS_CA=" + ca.Cert("ca"),
                  "KAVRO_TLS_CERT=" + ca.Cert("client"), "KAVRO_TLS_KEY=" + ca.Key("client")});
  EXPECT_EQ(status, 0) << output;
  const std::vector<std::string> com1 = LinesWith(output, "COM1: ");
  ASSERT_EQ(com1.size(), 1u) << output;
  EXPECT_THAT(com1[0], HasSubstr(good.url() + " (a port on a serial server, reached over RFC 2217 "
                                              "inside TLS; transport tls, TLSv1.3, TLS_"));
  EXPECT_THAT(com1[0], HasSubstr(std::string("server CN=") + kTlsServerName + ")"));
  const std::vector<std::string> com2 = LinesWith(output, "COM2: ");
  ASSERT_EQ(com2.size(), 1u) << output;
  EXPECT_THAT(com2[0], HasSubstr("transport tls; the TLS handshake fails: the server's "
                                 "certificate (CN=" +
                                 std::string(kTlsServerName) + ") comes from an unknown CA"));
  const std::vector<std::string> com3 = LinesWith(output, "COM3: ");
  ASSERT_EQ(com3.size(), 1u) << output;
  EXPECT_THAT(com3[0], HasSubstr("server CN=another-server.test)"));
  const std::vector<std::string> com4 = LinesWith(output, "COM4: ");
  ASSERT_EQ(com4.size(), 1u) << output;
  EXPECT_THAT(com4[0], HasSubstr("the search passes it over: rfc2217s://h:0 is not a serial "
                                 "server's port: the port must be a number from 1 to 65535"));
  EXPECT_THAT(com4[0], Not(HasSubstr("handshake")));
  const std::vector<std::string> warnings =
      LinesWith(output, "warning: other users can read the private key");
  ASSERT_EQ(warnings.size(), 1u) << output;
  EXPECT_THAT(warnings[0], HasSubstr("KAVRO_TLS_KEY (" + ca.Key("client") + ") (mode 0644)"));
  // Only the handshake: no telnet session, so no line was opened.
  EXPECT_FALSE(fx.Opened(2));
}

// The second user of the machine, who plants names in a shared folder.
constexpr uid_t kOtherUser = 65534;

// The name openssl rehash gives |certificate| in a hashed folder: the hash
// of its subject, ".0".
std::string HashName(const std::string& certificate) {
  std::string command = "openssl x509 -hash -noout -in '" + certificate + "'";
  FILE* out = ::popen(command.c_str(), "r");
  char text[64] = {};
  if (out == nullptr) return {};
  const bool read = std::fgets(text, sizeof text, out) != nullptr;
  ::pclose(out);
  std::string hash = read ? text : "";
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash + ".0";
}

// A CA folder is opened as a CA file is: neither it nor a certificate in it
// is reached through a link another user planted in a shared sticky folder,
// and a FIFO at a certificate's hash name is refused, not waited on. One
// listing, a port for each folder, all on the one good server.
TEST(EndToEndTlsTrust, ACaFolderFollowsTheRuleOnLinksAndHoldsNoFifo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links as another user";
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  Ser2net server(fx.AddModem(1).port(), TlsServer(ca, "server"));
  const std::string hash = HashName(ca.Cert("ca"));
  ASSERT_NE(hash, ".0");
  const std::string pub = fx.work_dir() + "/../pub";
  ASSERT_EQ(::mkdir(pub.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
  auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = pub + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(WriteFileBytes(path + "/ca.crt", ReadFileBytes(ca.Cert("ca"))));
    return path;
  };
  auto plant_link = [](const std::string& target, const std::string& link) {
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  };
  // The trusted CA, hashed by openssl itself.
  const std::string hashed = folder("cas", 0755);
  ASSERT_EQ(std::system(("openssl rehash '" + hashed + "'").c_str()), 0);
  // The same folder, reached through the other user's link.
  const std::string linked = pub + "/kavro-cas";
  plant_link(hashed, linked);
  // A shared folder whose hash name is the other user's link to the CA.
  const std::string shared = folder("shared-cas", 01777);
  plant_link("ca.crt", shared + "/" + hash);
  // A FIFO at the hash name: nothing writes it, an open would wait forever.
  const std::string fifo = folder("fifo-cas", 0755);
  ASSERT_EQ(::mkfifo((fifo + "/" + hash).c_str(), 0644), 0);

  for (int com = 1; com <= kComPortCount; ++com) fx.SetPort(com, server.url());
  RunOptions run;
  run.arguments = {"--list-ports", "--json"};
  run.capture_standard_output = true;
  run.environment = {"KAVRO_COM1_TLS_CA=" + hashed, "KAVRO_COM2_TLS_CA=" + linked,
                     "KAVRO_COM3_TLS_CA=" + shared, "KAVRO_COM4_TLS_CA=" + fifo};
  fx.Start(run);
  ASSERT_EQ(fx.WaitExit(std::chrono::seconds(30)), 0) << fx.session().StandardError();
  const std::string output = fx.session().StandardOutput();
  const nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << output;
  const nlohmann::json& ports = report["com_ports"];
  ASSERT_EQ(ports.size(), 4u) << output;
  EXPECT_EQ(ports[0]["tls"]["version"], "TLSv1.3") << ports[0];
  const struct {
    int com;
    std::string words;
  } kRefused[] = {
      {2, "KAVRO_COM2_TLS_CA: " + linked + " is a symbolic link of user 65534 in " + pub +
              "/, a sticky folder that everyone may write: not followed"},
      {3, "KAVRO_COM3_TLS_CA (" + shared + "): " + hash +
              " is a symbolic link of user 65534 in ., a sticky folder that everyone may write"},
      {4, "KAVRO_COM4_TLS_CA (" + fifo + "): " + hash + " is a FIFO, not a regular file"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.com);
    const nlohmann::json& tls = ports[c.com - 1]["tls"];
    EXPECT_TRUE(tls["version"].is_null()) << tls;
    ASSERT_TRUE(tls["failure"].is_string()) << tls;
    EXPECT_THAT(tls["failure"].get<std::string>(), HasSubstr(c.words));
  }
}

// A TLS proxy that holds each connection |delay| before it passes it on to
// |server_port|, so that every handshake takes that long; then it passes
// everything both ways until either side closes. One connection at a time.
class DelayingProxy {
 public:
  DelayingProxy(uint16_t server_port, std::chrono::milliseconds delay)
      : server_port_(server_port), delay_(delay) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "rfc2217s://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  // Waits until |until| or the proxy's end; false at its end.
  bool Sleep(std::chrono::steady_clock::time_point until) {
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
  }
  void Run() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      if (!Sleep(std::chrono::steady_clock::now() + delay_)) {
        ::close(client);
        break;
      }
      const int server = ConnectToLoopback(server_port_);
      if (server >= 0) {
        Relay(client, server);
        ::close(server);
      }
      ::close(client);
    }
  }
  void Relay(int client, int server) {
    char buffer[4096];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        ::send(i == 0 ? server : client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  uint16_t server_port_;
  std::chrono::milliseconds delay_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server whose every handshake takes 8 s and which then closes the line
// (ser2net asks for a client certificate, and none is set): the open, which
// tries a dropped connection again, ends within its one bound however long
// each handshake takes, with 13 and the server's first answer.
TEST(EndToEndTlsFault, ASlowHandshakeThenACloseEndsWithinTheOpensBound) {
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  Ser2net server(fx.AddModem(1).port(), TlsServer(ca, "server", true));
  DelayingProxy proxy(server.port(), std::chrono::milliseconds(8000));
  fx.SetPort(1, proxy.url());
  RunOptions run;
  run.environment = {"KAVRO_TLS_CA=" + ca.Cert("ca")};
  fx.Start(run);
  ASSERT_TRUE(ChoosePortByHand(fx, "1"));
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(60)), 13);
  const std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "cannot open");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0], HasSubstr("the server closed the line right after the TLS handshake"));
  // 20 s hold no more than three handshakes of 8 s.
  EXPECT_LE(proxy.connections(), 3);
}

// A TLS service that is no serial server (openssl s_server with an SSH
// banner on its standard input, as a TLS proxy to the wrong service sends):
// the run names the bytes for what they are, at the first connection.
TEST(EndToEndTlsFault, BytesThatAreNoTelnetAfterTheHandshakeAreNamed) {
  TestCa ca;
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  Spawned server("kavro-s-server");
  server.Start({"/bin/sh", "-c",
                "printf 'SSH-2.0-OpenSSH_9.2\\r\\n' | exec openssl s_server -accept 127.0.0.1:0 "
                "-cert '" +
                    ca.Cert("server") + "' -key '" + ca.Key("server") + "'"},
               "out", "out", "(scripts/deps installs openssl)");
  std::string port;
  ASSERT_TRUE(server.WaitUntil(
      [&] {
        const std::string out = server.ReadFile("out");
        const size_t at = out.find("ACCEPT 127.0.0.1:");
        const size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) return false;
        port = out.substr(at + 17, end - at - 17);
        return true;
      },
      std::chrono::seconds(10)))
      << server.ReadFile("out");
  fx.SetPort(1, "rfc2217s://127.0.0.1:" + port);
  RunOptions run = fx.Traced();
  run.environment.push_back("KAVRO_TLS_CA=" + ca.Cert("ca"));
  fx.Start(run);
  ASSERT_TRUE(ChoosePortByHand(fx, "1"));
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(30)), 13);
  const std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "cannot open");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0], HasSubstr(": the server sent 21 bytes that are no telnet "
                                  "(\"SSH-2.0-OpenSSH_9.2^M^J\") and closed the connection: it "
                                  "is no RFC 2217 server"));
}

}  // namespace
}  // namespace kavro
