// The network serial port against a scripted serial server on 127.0.0.1:
// what ser2net cannot be made to do on demand (answer a wrong rate, refuse
// com port control, drop connections, stop reading at once).
#include "platform/serial/rfc2217/rfc2217_port.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "modem/select_modem_port.h"
#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "transfer/ascii_transfer.h"

namespace kavro {
namespace {

using Steady = std::chrono::steady_clock;
using ::testing::HasSubstr;

// A deadline a short look away, for a wait that is to find what has come.
int64_t Soon() { return MonotonicNs() + 20 * 1000 * 1000; }

constexpr uint8_t kIac = 255, kSb = 250, kSe = 240;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// What the scripted server does.
struct Script {
  uint32_t answered_rate = 0;    // 0: the rate asked for
  bool offers_com_port = true;   // DO COM-PORT-OPTION, or DONT
  bool answers_control = false;  // SET-CONTROL answered (DTR and RTS too)
  int dropped_connections = 0;   // the first ones are closed after the greeting
  bool stops_reading = false;    // once the line is set, it reads nothing more
  bool echoes = false;           // line data comes back, 0xFF doubled
  bool split = false;            // everything it sends goes byte by byte
  size_t rate_bytes = 4;         // the length of its answer to SET-BAUDRATE
  // A proxy that swallows: after this many bytes of line data it still reads
  // everything but answers no com port command, and sends IAC NOP every
  // |nop_ms| ms. 0: never.
  size_t swallows_after = 0;
  int nop_ms = 0;
};

// One server on a port of its own; it serves connections one at a time
// until it is destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer: a server that stops reading is full soon.
    int buffer = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  /// The line data it received, 0xFF taken single.
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  /// Closes the connection it serves now.
  void Hangup() { hangup_ = true; }

 private:
  bool Ready(int fd, short events) {
    pollfd watch = {fd, events, 0};
    return ::poll(&watch, 1, 10) > 0;
  }
  void Send(int fd, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      size_t n = script_.split ? 1 : bytes.size() - i;
      ssize_t put = ::send(fd, bytes.data() + i, n, MSG_NOSIGNAL);
      if (put <= 0) return;
      i += static_cast<size_t>(put);
    }
  }
  void Serve() {
    int connections = 0;
    while (!stop_) {
      if (!Ready(listener_, POLLIN)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Send(fd, Bytes({kIac, 251, 3, kIac, 253, 3, kIac, 253, 0, kIac, 251, 0, kIac,
                      script_.offers_com_port ? 253 : 254, 44}));
      if (connections++ < script_.dropped_connections) {
        ::close(fd);
        continue;
      }
      Converse(fd);
      ::close(fd);
      hangup_ = false;
    }
  }
  // Reads the client's telnet stream; answers com port commands as the
  // script says and keeps the line data.
  void Converse(int fd) {
    enum { kData, kCommand, kOption, kSub, kSubIac } state = kData;
    std::string sub;
    bool line_set = false;
    auto last_nop = std::chrono::steady_clock::now();
    while (!stop_ && !hangup_) {
      if (script_.nop_ms > 0 &&
          std::chrono::steady_clock::now() - last_nop > std::chrono::milliseconds(script_.nop_ms)) {
        Send(fd, Bytes({kIac, 241}));
        last_nop = std::chrono::steady_clock::now();
      }
      if (script_.stops_reading && line_set) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!Ready(fd, POLLIN)) continue;
      char buffer[512];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      std::string echo;
      for (ssize_t i = 0; i < got; ++i) {
        auto byte = static_cast<uint8_t>(buffer[i]);
        switch (state) {
          case kData:
            if (byte == kIac) {
              state = kCommand;
            } else {
              std::lock_guard<std::mutex> lock(mutex_);
              data_.push_back(static_cast<char>(byte));
              echo.push_back(static_cast<char>(byte));
            }
            break;
          case kCommand:
            if (byte == kIac) {
              std::lock_guard<std::mutex> lock(mutex_);
              data_.push_back(static_cast<char>(byte));
              echo += Bytes({kIac, kIac});
              state = kData;
            } else if (byte == kSb) {
              sub.clear();
              state = kSub;
            } else {
              state = byte >= 251 ? kOption : kData;
            }
            break;
          case kOption:
            state = kData;
            break;
          case kSub:
            if (byte == kIac) {
              state = kSubIac;
            } else {
              sub.push_back(static_cast<char>(byte));
            }
            break;
          case kSubIac:
            if (byte == kSe) {
              line_set = Answer(fd, sub) || line_set;
              state = kData;
            } else {
              sub.push_back(static_cast<char>(byte));
              state = kSub;
            }
            break;
        }
      }
      if (script_.echoes && !echo.empty()) Send(fd, echo);
    }
  }
  // Answers one com port command; true once the rate is set.
  bool Answer(int fd, const std::string& sub) {
    if (sub.size() < 2 || static_cast<uint8_t>(sub[0]) != 44) return false;
    if (script_.swallows_after > 0 && data().size() >= script_.swallows_after) return false;
    auto command = static_cast<uint8_t>(sub[1]);
    std::string value = sub.substr(2);
    if (command == 5 && !script_.answers_control) return false;
    if (command == 1 && script_.answered_rate != 0) {
      uint32_t rate = script_.answered_rate;
      value = Bytes({static_cast<int>(rate >> 24), static_cast<int>((rate >> 16) & 255),
                     static_cast<int>((rate >> 8) & 255), static_cast<int>(rate & 255)});
    }
    if (command == 1) value.resize(script_.rate_bytes);
    std::string answer = Bytes({kIac, kSb, 44, command + 100});
    for (char c : value) {
      answer.push_back(c);
      if (static_cast<uint8_t>(c) == kIac) answer.push_back(c);
    }
    answer += Bytes({kIac, kSe});
    Send(fd, answer);
    return command == 4;  // the last of the line settings
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hangup_{false};
  std::mutex mutex_;
  std::string data_;
};

// A layer whose COM 1 is the server.
struct Client {
  explicit Client(const std::string& url)
      : layer(exits, trace, [url](int index) { return index == 0 ? url : std::string(); }) {}
  ExitChain exits;
  Trace trace;
  ComPorts layer;
};

TEST(Rfc2217PortTest, CarriesEveryByteBothWaysAndTakesUnansweredControlsAsUnsupported) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "the server sends byte by byte" : "the server sends in one piece");
    Script script;
    script.echoes = true;
    script.split = split;
    ScriptedServer server(script);
    Client client(server.url());
    ASSERT_TRUE(LookAtAddress(client.layer, 0x3F8).usable);
    SerialPort* port = client.layer.OpenPort(0, 38400);
    ASSERT_NE(port, nullptr) << client.trace.pending();
    port->SetHardwareFlow(1800, 200, true, true);
    std::string line;
    for (int i = 0; i < 512; ++i) line.push_back(static_cast<char>(i * 7 + 3));
    line += Bytes({255, 255, 0, 255});
    port->SendText(line);
    std::string back;
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (back.size() < line.size() && Steady::now() < deadline) {
      if (port->CharWaiting(Soon())) back.push_back(static_cast<char>(port->ReadChar()));
    }
    EXPECT_TRUE(back == line) << "the line data came back changed";
    EXPECT_TRUE(server.data() == line) << "the server got other line data";
    // The DTR and RTS changes got no answer: traced, and the port goes on.
    while (Steady::now() < deadline &&
           client.trace.pending().find("no answer to SET-CONTROL RTS-ON") == std::string::npos) {
      port->Idle(Soon());
    }
    EXPECT_THAT(client.trace.pending(),
                HasSubstr("no answer to SET-CONTROL DTR-ON: the server does not support it"));
    EXPECT_EQ(client.layer.SerialStatus(), kSerialOk);
    client.layer.ClosePort(port);
  }
}

TEST(Rfc2217PortTest, OpensOnlyAServerThatSetsTheLineAsAsked) {
  const struct {
    const char* name;
    Script script;
    const char* failure;  // null: the port opens
  } kCases[] = {
      {"a rate within 1%", {.answered_rate = 38600}, nullptr},
      {"another rate", {.answered_rate = 9600}, "runs the line at 9600 bit/s, not at 38400"},
      {"a malformed rate",
       {.rate_bytes = 3},
       "the server's answer to SET-BAUDRATE is malformed (3 bytes: 00 00 96; a rate takes 4)"},
      {"no com port control", {.offers_com_port = false}, "offers no com port control"},
      {"two connections dropped, then served", {.dropped_connections = 2}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Client client(server.url());
    SerialPort* port = client.layer.OpenPort(0, 38400);
    if (c.failure == nullptr) {
      ASSERT_NE(port, nullptr) << client.trace.pending();
      EXPECT_EQ(client.layer.SerialStatus(), kSerialOk);
      client.layer.ClosePort(port);
      continue;
    }
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(client.layer.SerialStatus(), kSerialOpenFailed);
    EXPECT_THAT(client.trace.pending(), HasSubstr(c.failure));
  }
}

TEST(Rfc2217PortTest, AServerThatStopsTakingBytesFillsTheQueueAndOneThatGoesLosesTheLine) {
  Script script;
  script.stops_reading = true;
  ScriptedServer server(script);
  Client client(server.url());
  SerialPort* port = client.layer.OpenPort(0, 115200);
  ASSERT_NE(port, nullptr) << client.trace.pending();
  client.layer.SetLineFactor(4);  // 46 KB a second: the buffers fill within a second or two
  // Feed it as a transfer does: a block whenever the queue has room for one.
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  auto last_block = Steady::now();
  size_t queued = 0;
  while (Steady::now() < deadline && Steady::now() - last_block < std::chrono::seconds(1)) {
    if (port->OutputRoom() <= kTransferBlockSize) {
      port->Idle(Soon());
      continue;
    }
    for (size_t i = 0; i < kTransferBlockSize; ++i, ++queued) {
      port->PutByte(static_cast<uint8_t>('0' + queued % 10));
    }
    last_block = Steady::now();
  }
  // A whole second without room for a block: the transfer's room limit will
  // find the queue so.
  ASSERT_GE(Steady::now() - last_block, std::chrono::seconds(1))
      << queued << " bytes queued, and the queue still took more";
  EXPECT_EQ(client.layer.SerialStatus(), kSerialOk);
  // No room for a block: at least all but a block's worth waits.
  EXPECT_GE(port->OutputWaiting(), kPortBufferSize - kTransferBlockSize);

  // The server goes: the port is lost at once, and says where.
  server.Hangup();
  while (Steady::now() < deadline && client.layer.SerialStatus() == kSerialOk) port->Idle(Soon());
  EXPECT_EQ(client.layer.SerialStatus(), kSerialLineLost);
  EXPECT_EQ(port->OutputRoom(), kPortBufferSize);
  EXPECT_THAT(client.trace.pending(), HasSubstr("COM1 (" + server.url() + ")"));
  client.layer.ClosePort(port);
}

// A proxy that takes the line's bytes but passes nothing on, and keeps the
// connection busy with telnet NOPs: only the rate query's answer tells that
// the far end still takes part, so the line is lost within the query's
// period and the silence.
TEST(Rfc2217PortTest, ANopKeepsNoServerAliveThatLeavesTheRateQueryUnanswered) {
  Script script;
  script.swallows_after = 2000;
  script.nop_ms = 200;
  ScriptedServer server(script);
  Client client(server.url());
  SerialPort* port = client.layer.OpenPort(0, 115200);
  ASSERT_NE(port, nullptr) << client.trace.pending();
  port->WatchFarEnd(true);
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  size_t queued = 0;
  while (Steady::now() < deadline && client.layer.SerialStatus() == kSerialOk) {
    if (port->OutputRoom() <= kTransferBlockSize) {
      port->Idle(Soon());
      continue;
    }
    for (size_t i = 0; i < kTransferBlockSize; ++i, ++queued) {
      port->PutByte(static_cast<uint8_t>('0' + queued % 10));
    }
  }
  EXPECT_EQ(client.layer.SerialStatus(), kSerialLineLost) << queued << " bytes queued";
  EXPECT_THAT(client.trace.pending(), HasSubstr("no answer from the server for 5 s"));
  // At 11.5 KB a second the 20 s would have carried over 200 KB.
  EXPECT_LT(queued, 120000u);
  client.layer.ClosePort(port);
}

}  // namespace
}  // namespace kavro
