// Lets a modem behind a serial server be upgraded as if it were on a local
// port.
#include "platform/serial/rfc2217/rfc2217_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/process.h"
#include "platform/serial/rfc2217/dns_lookup.h"
#include "platform/serial/rfc2217/network_address.h"
#include "platform/serial/rfc2217/tls_link.h"
#include "platform/serial/rfc2217/tls_settings.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

using telnet::Codec;
using telnet::Event;

// The socket keeps little more than the pace's lead: a server that stops
// taking bytes shows in the port's own queue within a moment, where the
// transfer's room limit finds it.
constexpr int kSendBufferBytes = 8 * 1024;
// How long one step of the open sleeps at most.
constexpr int64_t kOpenStepNs = 20LL * 1000 * 1000;
// The pause before connecting again to a server that dropped the connection
// during the negotiation, doubled each time up to the most.
constexpr int64_t kRetryPauseNs = 20LL * 1000 * 1000;
constexpr int64_t kRetryPauseMaxNs = 320LL * 1000 * 1000;

std::string Seconds(int64_t ns) { return std::to_string((ns + 500000000) / 1000000000) + " s"; }

std::string OneByte(uint8_t value) { return std::string(1, static_cast<char>(value)); }

// "00 96 00": bytes from the server, shown as hex.
std::string HexBytes(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (!text.empty()) text += ' ';
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Connects to one of |addresses| by |deadline_ns|. Gives the socket, or why
// the last address tried could not be reached.
Result<int> Connect(const std::vector<SocketAddress>& addresses, int64_t deadline_ns,
                    ExitChain& exits, Trace& trace) {
  std::string reason;
  for (const SocketAddress& address : addresses) {
    int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = "socket: " + ErrorText(errno);
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int buffer = kSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    int result;
    do {
      result = connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    } while (result < 0 && errno == EINTR);
    int error = result == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      for (;;) {
        pollfd watch = {fd, POLLOUT, 0};
        int ready = WaitReady(&watch, 1, deadline_ns);
        exits.CheckSignals();
        if (ready > 0) {
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          break;
        }
        if (ready < 0) {
          error = errno;
          break;
        }
        if (MonotonicNs() >= deadline_ns) {
          error = ETIMEDOUT;
          break;
        }
      }
    }
    if (error == 0) return fd;
    close(fd);
    reason = error == ETIMEDOUT      ? "no answer within " + Seconds(kNetworkOpenNs)
             : error == ECONNREFUSED ? "connection refused"
                                     : ErrorText(error);
    trace.Note("rfc2217: " + AddressText(address) + ": " + reason);
    if (error == ETIMEDOUT) break;
  }
  return Failure::Found(reason);
}

// The addresses of |name|: its own when it is one, else those the hosts file
// |hosts_path| lists for it, else those of the domain name system.
Result<std::vector<SocketAddress>> FindServer(const NetworkPortName& name,
                                              const std::string& hosts_path, ExitChain& exits,
                                              Trace& trace) {
  std::vector<SocketAddress> addresses = ResolveHost(name, hosts_path);
  if (!addresses.empty()) return addresses;
  return LookUpHost(name.host, name.port, exits, trace);
}

// Connects to one of |addresses| by |deadline_ns| and, for a port inside
// TLS, makes the handshake, which has a deadline of its own and moves
// |deadline_ns| on by the time it took; neither passes |bound_ns|, the end of
// the whole open.
Result<std::unique_ptr<ServerLink>> ConnectLink(const PortRequest& request,
                                                const NetworkPortName& name,
                                                const std::vector<SocketAddress>& addresses,
                                                const std::string& where, int64_t& deadline_ns,
                                                int64_t bound_ns, TlsPeer* peer = nullptr) {
  request.trace.Note("rfc2217: connecting to " + where);
  deadline_ns = std::min(deadline_ns, bound_ns);
  Result<int> fd = Connect(addresses, deadline_ns, request.exits, request.trace);
  if (!fd) return fd.failure();
  if (!name.tls) return std::unique_ptr<ServerLink>(std::make_unique<PlainLink>(*fd));
  const int64_t started = MonotonicNs();
  Result<std::unique_ptr<TlsLink>> link = TlsLink::Handshake(
      *fd, name.host,
      TlsSettingsFor(request.index + 1, [](const char* variable) { return std::getenv(variable); }),
      std::min(started + kTlsHandshakeNs, bound_ns), request.exits, request.trace);
  if (!link) return link.failure();
  deadline_ns = std::min(deadline_ns + (MonotonicNs() - started), bound_ns);
  if (peer != nullptr) *peer = (*link)->peer();
  return std::unique_ptr<ServerLink>(std::move(*link));
}

}  // namespace

Result<TlsPeer> Rfc2217Port::TryTls(const PortRequest& request, const std::string& hosts_path) {
  Result<NetworkPortName> named = ParseNetworkPortName(request.device);
  if (!named || !named->tls) {
    return Failure::Found(VisibleText(request.device) + " is not a serial server's port inside TLS",
                          request.device);
  }
  const NetworkPortName& parsed = *named;
  const int64_t bound = MonotonicNs() + kServerOpenMostNs;
  Result<std::vector<SocketAddress>> addresses =
      FindServer(parsed, hosts_path, request.exits, request.trace);
  if (!addresses) return addresses.failure();
  int64_t deadline = MonotonicNs() + kNetworkOpenNs;
  TlsPeer peer;
  std::string where = parsed.host + " port " + std::to_string(parsed.port);
  Result<std::unique_ptr<ServerLink>> link =
      ConnectLink(request, parsed, *addresses, where, deadline, bound, &peer);
  if (!link) return link.failure();
  return peer;
}

Result<std::unique_ptr<Rfc2217Port>> Rfc2217Port::Open(const PortRequest& request,
                                                       const std::string& hosts_path) {
  const std::string& device = request.device;
  Trace& trace = request.trace;
  ExitChain& exits = request.exits;
  Result<NetworkPortName> named = ParseNetworkPortName(device);
  if (!named) {
    return Failure::Found(
        VisibleText(device) + " is not a serial server's port: " + named.failure().reason, device);
  }
  const NetworkPortName& parsed = *named;
  const int64_t bound = MonotonicNs() + kServerOpenMostNs;
  std::string where = parsed.host + " port " + std::to_string(parsed.port);
  // Every failure of the open names the server as |where| first.
  auto failed = [&](const std::string& error) {
    return Failure::Found(where + ": " + error, device);
  };
  Result<std::vector<SocketAddress>> addresses = FindServer(parsed, hosts_path, exits, trace);
  if (!addresses) return failed(addresses.failure().reason);
  // A look-up in the domain name system has a time of its own.
  int64_t deadline = MonotonicNs() + kNetworkOpenNs;
  // Why the server dropped the first connection that it dropped: what the
  // user must hear when the tries that follow only run out of time.
  std::string dropped_reason;
  for (int64_t pause_ns = kRetryPauseNs;; pause_ns = std::min(2 * pause_ns, kRetryPauseMaxNs)) {
    Result<std::unique_ptr<ServerLink>> link =
        ConnectLink(request, parsed, *addresses, where, deadline, bound);
    if (!link) {
      // A try again that the open's bound cut short says less than what the
      // server did to the first.
      if (!dropped_reason.empty() && MonotonicNs() >= bound) return failed(dropped_reason);
      return failed(link.failure().reason);
    }
    std::unique_ptr<Rfc2217Port> port(new Rfc2217Port(request, std::move(*link), where));
    Result<void> negotiated = port->Negotiate(deadline);
    if (negotiated) return port;
    const std::string& error = negotiated.failure().reason;
    port->Shut();
    // A server still busy with the connection just closed (ser2net waits
    // for its line to drain first) takes the next one and drops it at once:
    // it is tried again until the open's time is up.
    if (port->dropped_ && dropped_reason.empty()) dropped_reason = error;
    if (!port->dropped_ || MonotonicNs() + pause_ns >= deadline) {
      return failed(port->dropped_ || dropped_reason.empty() ? error : dropped_reason);
    }
    trace.Note("rfc2217: " + error + "; trying again");
    WaitReady(nullptr, 0, MonotonicNs() + pause_ns);
    exits.CheckSignals();
  }
}

Rfc2217Port::Rfc2217Port(const PortRequest& request, std::unique_ptr<ServerLink> link,
                         std::string where)
    : PacedPort(request),
      exit_chain_(request.exits),
      link_(std::move(link)),
      where_(std::move(where)) {
  if (auto* tls = dynamic_cast<TlsLink*>(link_.get())) tls_peer_ = tls->peer();
}

Rfc2217Port::~Rfc2217Port() { Shut(); }

void Rfc2217Port::Note(const std::string& text) { trace().Note("rfc2217: " + text); }

std::optional<std::string> Rfc2217Port::NoTelnet(const char* then) {
  if (telnet_seen_ || data_in_.empty()) return std::nullopt;
  const std::string_view first(data_in_.data(), std::min<size_t>(data_in_.size(), 32));
  dropped_ = false;
  return "the server sent " + std::to_string(data_in_.size()) + " byte" +
         (data_in_.size() == 1 ? "" : "s") + " that are no telnet (\"" + VisibleText(first) +
         (first.size() < data_in_.size() ? "..." : "") + "\") " + then +
         ": it is no RFC 2217 server (ser2net's accepter: telnet(rfc2217))";
}

Result<void> Rfc2217Port::OpenStep(int64_t deadline_ns, const char* waiting_for) {
  auto failed = [&](std::string reason) { return Failure::Found(std::move(reason), where_); };
  pollfd watch = {link_->fd(), POLLIN, 0};
  WaitReady(&watch, 1, std::min(deadline_ns, MonotonicNs() + kOpenStepNs));
  exit_chain_.CheckSignals();
  if (!ReadSocket()) {
    // A reset says no more than an end: the server closed with bytes of
    // ours unread.
    const bool closed = ended_ || read_error_ == ECONNRESET || read_error_ == EPIPE;
    if (auto other = NoTelnet(closed ? "and closed the connection" : "and then failed")) {
      return failed(*other);
    }
    dropped_ = ended_ || read_error_ == ECONNRESET || read_error_ == EPIPE;
    // Inside TLS a reset says no more than an end: the server closed with
    // bytes of ours unread.
    std::string reason = dropped_ ? link_->EarlyCloseText() : "";
    if (reason.empty()) {
      reason = ended_ ? "the server closed the connection" : link_->FailureText(read_error_);
    }
    return failed(reason + " while " + waiting_for);
  }
  if (refused_) return failed(refusal_);
  if (!setting_faults_.empty()) return failed(setting_faults_.front());
  if (MonotonicNs() >= deadline_ns) {
    if (auto other = NoTelnet("and no telnet answer")) return failed(*other);
    return failed(std::string("no answer within ") + Seconds(kNetworkOpenNs) + " (" + waiting_for +
                  ")");
  }
  return {};
}

Result<void> Rfc2217Port::Negotiate(int64_t deadline_ns) {
  Note("connected to " + where_);
  auto failed = [&](std::string reason) { return Failure::Found(std::move(reason), where_); };
  if (!QueueWire(codec_.Start()) && errno != EAGAIN) {
    dropped_ = errno == ECONNRESET || errno == EPIPE;
    return failed("write: " + ErrorText(errno));
  }
  Note("asked for BINARY both ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION");
  while (!(codec_.ClientHas(telnet::kComPort) && codec_.ClientHas(telnet::kBinary) &&
           codec_.ServerHas(telnet::kBinary))) {
    Result<void> stepped = OpenStep(deadline_ns, "waiting for the telnet negotiation");
    if (!stepped) return stepped;
  }

  Control(telnet::kSetBaudRate, telnet::RateValue(Rate()));
  Control(telnet::kSetDataSize, OneByte(8));
  Control(telnet::kSetParity, OneByte(telnet::kParityNone));
  Control(telnet::kSetStopSize, OneByte(telnet::kStopBitsOne));
  Control(telnet::kSetControl, OneByte(telnet::kControlNoFlow));
  while (!rate_answered_ || codec_.Waiting(telnet::kSetDataSize) ||
         codec_.Waiting(telnet::kSetParity) || codec_.Waiting(telnet::kSetStopSize)) {
    Result<void> stepped = OpenStep(deadline_ns, "waiting for the server to set the line");
    if (!stepped) return stepped;
  }
  if (!rate_malformed_.empty()) return failed(rate_malformed_);
  // The server's UART may round the rate to what its clock can make; a line
  // within 1% of the rate still carries every byte.
  if (!RateMatches(Rate(), answered_rate_)) {
    return failed("the server runs the line at " + std::to_string(answered_rate_) +
                  " bit/s, not at " + std::to_string(Rate()));
  }
  SetDtr(true);
  SetRts(true);
  // Bytes from before the open belong to no dialogue of this run.
  DiscardDeviceInput();
  if (read_error_ != 0) {
    dropped_ = read_error_ == ECONNRESET || read_error_ == EPIPE;
    return failed("write: " + ErrorText(read_error_));
  }
  opened_ = true;
  return {};
}

bool Rfc2217Port::QueueWire(const std::string& bytes) {
  wire_out_ += bytes;
  return FlushWire();
}

bool Rfc2217Port::FlushWire() {
  while (!wire_out_.empty()) {
    ssize_t put = link_->Send(reinterpret_cast<const uint8_t*>(wire_out_.data()), wire_out_.size());
    if (put > 0) {
      wire_out_.erase(0, static_cast<size_t>(put));
      continue;
    }
    return false;
  }
  return true;
}

void Rfc2217Port::Control(uint8_t command, std::string_view value) {
  Note("to the server: " + telnet::DescribeComCommand(command, value));
  if (QueueWire(codec_.Command(command, value, MonotonicNs())) || errno == EAGAIN) return;
  // During the open a failure ends the open, which reports it; once open,
  // the line is lost.
  if (!opened_) {
    if (read_error_ == 0) read_error_ = errno;
  } else if (!lost()) {
    Lose("write", errno);
  }
}

void Rfc2217Port::Handle(const std::vector<Event>& events) {
  for (const Event& event : events) {
    std::string option = telnet::OptionName(event.option);
    std::string what = telnet::DescribeComCommand(event.command, event.value);
    uint8_t first = event.value.empty() ? 0 : static_cast<uint8_t>(event.value[0]);
    switch (event.kind) {
      case Event::kAgreed:
        Note((event.server_side ? "the server sends " : "the server takes ") + option);
        break;
      case Event::kRefused:
        Note((event.server_side ? "no " + option + " from the server"
                                : "the server refuses our " + option));
        if (event.option == telnet::kBinary ||
            (event.option == telnet::kComPort && !event.server_side)) {
          refused_ = true;
          refusal_ = event.option == telnet::kBinary
                         ? "the server refuses binary data (telnet BINARY)"
                         : "the server offers no com port control (RFC 2217)";
          if (opened_ && !lost()) {
            // Once open, a line that cannot carry every byte is lost.
            Lose("telnet", EPROTO);
          }
        }
        break;
      case Event::kAnswer:
      case Event::kNotice:
        Note(std::string(event.kind == Event::kAnswer ? "answer: " : "from the server: ") + what);
        switch (event.command) {
          case telnet::kSetBaudRate:
            // The answer to the rate query, and nothing else (a telnet NOP,
            // other com port messages, line data a proxy makes up), shows
            // that the server still takes part: late (after the codec gave
            // up waiting) as well as in time.
            if (query_sent_ns_ >= 0) {
              query_sent_ns_ = -1;
              next_query_ns_ = MonotonicNs() + kServerQueryNs;
            }
            rate_answered_ = true;
            answered_rate_ = telnet::RateFromValue(event.value);
            if (event.value.size() != 4 && rate_malformed_.empty()) {
              rate_malformed_ = "the server's answer to SET-BAUDRATE is malformed (" +
                                std::to_string(event.value.size()) + " bytes" +
                                (event.value.empty() ? "" : ": " + HexBytes(event.value)) +
                                "; a rate takes 4)";
              if (opened_) Note(rate_malformed_);
            }
            break;
          case telnet::kSetDataSize:
            if (first != 8)
              setting_faults_.push_back("the server set " + std::to_string(first) +
                                        " data bits, not 8");
            break;
          case telnet::kSetParity:
            if (first != telnet::kParityNone)
              setting_faults_.push_back("the server set parity " + std::to_string(first) +
                                        ", not none");
            break;
          case telnet::kSetStopSize:
            if (first != telnet::kStopBitsOne)
              setting_faults_.push_back("the server set stop size " + std::to_string(first) +
                                        ", not 1");
            break;
          case telnet::kSetControl:
            if (event.kind == Event::kAnswer && event.asked != event.value) {
              Note("the server did not do " +
                   telnet::DescribeComCommand(telnet::kSetControl, event.asked));
            }
            break;
          default:
            break;
        }
        break;
      case Event::kUnanswered:
        Note("no answer to " + what + ": the server does not support it");
        break;
      case Event::kMalformed:
        trace().Error("rfc2217 " + where_ + ": " + event.value + ", thrown away");
        break;
    }
  }
}

bool Rfc2217Port::ReadSocket() {
  if (ended_ || read_error_ != 0) return false;
  std::vector<Event> events;
  std::string reply;
  uint8_t buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = link_->Receive(buffer, sizeof buffer);
    if (got > 0) {
      codec_.Receive(buffer, static_cast<size_t>(got), data_in_, reply, events);
      // What TLS has decrypted already is read out before the socket is
      // polled again: the poll cannot see it.
      if (static_cast<size_t>(got) < sizeof buffer && !link_->Pending()) break;
      continue;
    }
    if (got == 0) {
      ended_ = true;
      ok = false;
    } else if (errno != EAGAIN) {
      read_error_ = errno;
      ok = false;
    }
    break;
  }
  if (!events.empty() || !reply.empty()) telnet_seen_ = true;
  codec_.Expire(MonotonicNs(), events);
  Handle(events);
  if (!reply.empty()) {
    Note("telnet replies " + std::to_string(reply.size() / 3) + " negotiation(s)");
    if (!QueueWire(reply) && errno != EAGAIN && ok) {
      read_error_ = errno;
      ok = false;
    }
  }
  return ok;
}

std::string Rfc2217Port::HangUpText() const {
  if (silent_) {
    return "the server " + where_ + " has answered nothing for " + Seconds(kServerSilenceNs) +
           ": it has stopped, or its own line to the modem holds it up";
  }
  return "the server closed the connection";
}

ssize_t Rfc2217Port::DeviceRead(uint8_t* at, size_t count) {
  // Telnet bytes still waiting go first, whatever the line data does.
  if (!wire_out_.empty()) FlushWire();
  if (data_in_.empty()) ReadSocket();
  // Only the answer to the rate query shows the server is there (Handle
  // clears the query); none for so long, and it has stopped, whatever else
  // comes.
  if (data_in_.empty() && opened_ && watching_ && query_sent_ns_ >= 0 &&
      MonotonicNs() - query_sent_ns_ >= kServerSilenceNs && !ended_ && read_error_ == 0) {
    silent_ = true;
    Note("no answer from the server for " + Seconds(kServerSilenceNs));
    errno = ETIMEDOUT;
    return -1;
  }
  if (!data_in_.empty()) {
    size_t n = std::min(count, data_in_.size());
    std::memcpy(at, data_in_.data(), n);
    data_in_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (ended_) return 0;
  errno = read_error_ != 0 ? read_error_ : EAGAIN;
  return -1;
}

ssize_t Rfc2217Port::DeviceWrite(const uint8_t* at, size_t count) {
  // While line data goes out, the server is asked for its rate now and
  // then: a server that takes bytes but has stopped answers nothing.
  if (opened_ && watching_ && query_sent_ns_ < 0) {
    const int64_t now = MonotonicNs();
    if (now >= next_query_ns_) {
      Control(telnet::kSetBaudRate, telnet::RateValue(0));
      query_sent_ns_ = now;
    }
  }
  if (!FlushWire()) return -1;
  std::string wire;
  Codec::EncodeData(at, count, wire);
  ssize_t put = link_->Send(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (put <= 0) return put;
  // Count the line bytes that went; half of a doubled 0xFF waits for the
  // next write, and its byte counts as gone.
  size_t sent = static_cast<size_t>(put);
  size_t taken = 0;
  size_t on_wire = 0;
  while (taken < count && on_wire < sent) {
    size_t cost = at[taken] == telnet::kIac ? 2 : 1;
    if (on_wire + cost > sent) wire_out_.push_back(static_cast<char>(telnet::kIac));
    on_wire += cost;
    ++taken;
  }
  return static_cast<ssize_t>(taken);
}

void Rfc2217Port::WatchFarEnd(bool on) {
  watching_ = on;
  // A query left unanswered when a transfer ends is not held against the
  // server in the next one.
  if (!on) query_sent_ns_ = -1;
}

void Rfc2217Port::DiscardDeviceInput() {
  data_in_.clear();
  Control(telnet::kPurgeData, OneByte(telnet::kPurgeReceived));
}

void Rfc2217Port::SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) {
  if (lost()) return ReassertLoss();
  SetFlowThresholds(full, resume);
  bool on = use_rts || require_cts;
  if (on == hardware_flow_) return;
  hardware_flow_ = on;
  Control(telnet::kSetControl, OneByte(on ? telnet::kControlHardwareFlow : telnet::kControlNoFlow));
}

void Rfc2217Port::SetDtr(bool raised) {
  if (lost()) return ReassertLoss();
  Control(telnet::kSetControl, OneByte(raised ? telnet::kControlDtrOn : telnet::kControlDtrOff));
}

void Rfc2217Port::SetRts(bool raised) {
  if (lost()) return ReassertLoss();
  Control(telnet::kSetControl, OneByte(raised ? telnet::kControlRtsOn : telnet::kControlRtsOff));
}

void Rfc2217Port::Shut() {
  if (!link_) return;
  ClearQueues();
  if (!lost() && !ended_ && read_error_ == 0) {
    SetDtr(false);
    SetRts(false);
  }
  link_.reset();
  if (opened_) trace().PortClosed(name());
}

}  // namespace kavro
