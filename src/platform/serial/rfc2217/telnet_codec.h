// The client's half of a telnet connection to a serial server that offers
// com port control (RFC 2217): option negotiation, the escaping of data, the
// com port commands and their answers. It does no I/O and reads no clock:
// the network port hands it what the socket gave, sends what it returns and
// tells it the time.
#ifndef KAVRO_PLATFORM_SERIAL_RFC2217_TELNET_CODEC_H_
#define KAVRO_PLATFORM_SERIAL_RFC2217_TELNET_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::telnet {

// Telnet commands.
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kIac = 255;

// Telnet options.
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;

// Com port commands, as the client sends them; the server answers with the
// same command plus kServerOffset.
enum ComCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

// Values of the line setting commands.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopBitsOne = 1;
// Values of SET-CONTROL.
inline constexpr uint8_t kControlNoFlow = 1;
inline constexpr uint8_t kControlHardwareFlow = 3;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
// Values of PURGE-DATA: what the server has received from the line and not
// yet sent on.
inline constexpr uint8_t kPurgeReceived = 1;
// Bits of NOTIFY-MODEMSTATE.
inline constexpr uint8_t kModemCts = 0x10;

/// "SET-BAUDRATE", "NOTIFY-MODEMSTATE": the name of a com port command (a
/// server's code counts as its client command), "#N" for an unknown one.
std::string ComCommandName(uint8_t command);
/// "BINARY", "SUPPRESS-GO-AHEAD", "COM-PORT-OPTION", or "option N".
std::string OptionName(uint8_t option);
/// "SET-CONTROL DTR-ON", "SET-BAUDRATE 38400", "NOTIFY-MODEMSTATE CTS DSR":
/// a com port command and its value, readable, for the trace.
std::string DescribeComCommand(uint8_t command, std::string_view value);

/// Something the codec found in what the server sent, or in its own
/// bookkeeping, that the port acts on or traces.
struct Event {
  enum Kind {
    kAgreed,      // |option| is on: the server's side when |server_side|, ours otherwise
    kRefused,     // |option| is off or refused on that side
    kAnswer,      // the server answered |command| (client code) with |value|
    kNotice,      // the server told |command| unasked (modem or line state, flow)
    kUnanswered,  // |command| with |value| got no answer in time: not supported
    kMalformed,   // a subnegotiation that the codec threw away; |value| says why
  };
  Kind kind;
  uint8_t option = 0;
  bool server_side = false;
  uint8_t command = 0;
  std::string value;
  std::string asked;  // kAnswer: the value the command was sent with
};

/// The 4 bytes of a rate in network order, and back (0 for a value not 4 long).
std::string RateValue(uint32_t rate);
uint32_t RateFromValue(std::string_view value);

class Codec {
 public:
  /// How long a com port command waits for its answer before it counts as
  /// one the server does not support.
  static constexpr int64_t kAnswerWaitNs = 500LL * 1000 * 1000;
  /// A subnegotiation longer than this is thrown away (the longest the
  /// server may send is a signature text).
  static constexpr size_t kMaxSubnegotiation = 256;

  /// The opening requests: binary transmission and no go-ahead both ways, and
  /// com port control on the client's side.
  std::string Start();

  /// |data| as it goes on the wire: every 0xFF doubled, appended to |wire|.
  static void EncodeData(const uint8_t* data, size_t count, std::string& wire);
  /// A com port command with |value| (0xFF doubled in it), as it goes on the
  /// wire. The command waits for its answer from |now_ns|. Answers find the
  /// oldest waiting command of their kind (the same command; for SET-CONTROL
  /// the same line: flow, break, DTR, RTS, inbound flow).
  std::string Command(uint8_t command, std::string_view value, int64_t now_ns);

  /// Decodes |count| bytes from the server: line data goes to |data|, replies
  /// that telnet asks for go to |reply|, and what happened to |events|. A
  /// command or subnegotiation cut anywhere is finished by the next call.
  void Receive(const uint8_t* bytes, size_t count, std::string& data, std::string& reply,
               std::vector<Event>& events);
  /// Commands whose answer is overdue at |now_ns|: each goes to |events| as
  /// kUnanswered once and waits no longer.
  void Expire(int64_t now_ns, std::vector<Event>& events);

  /// True while a command of the kind of |command| / |value| waits for its answer.
  bool Waiting(uint8_t command, std::string_view value = {}) const;
  /// True once the option is on for that side.
  bool ServerHas(uint8_t option) const { return server_[option] == kYes; }
  bool ClientHas(uint8_t option) const { return client_[option] == kYes; }
  /// True while a request of ours for that option is unanswered.
  bool Negotiating() const;

 private:
  enum OptionState : uint8_t { kNo, kYes, kWantYes };
  enum State : uint8_t { kData, kCommand, kOption, kSubOption, kSubData, kSubCommand };
  struct Pending {
    uint8_t command;
    uint8_t group;
    std::string value;
    int64_t sent_ns;
  };

  void Negotiate(uint8_t verb, uint8_t option, std::string& reply, std::vector<Event>& events);
  void EndSubnegotiation(std::vector<Event>& events);
  void ComPortMessage(std::vector<Event>& events);

  State state_ = kData;
  uint8_t verb_ = 0;
  uint8_t sub_option_ = 0;
  bool sub_overflow_ = false;
  std::string sub_;
  OptionState server_[256] = {};
  OptionState client_[256] = {};
  std::vector<Pending> pending_;
};

}  // namespace kavro::telnet

#endif  // KAVRO_PLATFORM_SERIAL_RFC2217_TELNET_CODEC_H_
