// The telnet protocol kept apart from the socket, so that it can be tested byte
// by byte.
#include "platform/serial/rfc2217/telnet_codec.h"

#include <algorithm>

namespace kavro::telnet {

namespace {

// Which line of SET-CONTROL a value speaks of, so that an answer finds the
// request it belongs to: outbound flow, break, DTR, RTS, inbound flow.
uint8_t ControlGroup(uint8_t value) {
  // The order of the tests matters: 17 to 19 are outbound flow too and are taken here first, and
  // each later test counts on the lower values being gone. DTR-ON (8) and DTR-OFF (9) both give
  // group 3, RTS-OFF (12) gives 4, and 20 or more gives 0, no known line.
  if (value <= 3 || (value >= 17 && value <= 19)) return 1;
  if (value <= 6) return 2;
  if (value <= 9) return 3;
  if (value <= 12) return 4;
  if (value <= 16) return 5;
  return 0;
}

// Only SET-CONTROL is split into groups. Any other command gets 0 and is told apart by its code
// alone, as does a SET-CONTROL without a value.
uint8_t GroupOf(uint8_t command, std::string_view value) {
  if (command != kSetControl || value.empty()) return 0;
  return ControlGroup(static_cast<uint8_t>(value[0]));
}

// The options this client takes on each side.
bool ClientWants(uint8_t option) {
  // Com port control is taken on the client's side only: a server that sends WILL for it gets DONT
  // from Negotiate. Whatever Start requests should be accepted here or in ServerWanted as well.
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}
bool ServerWanted(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

void AppendCommand(std::string& out, uint8_t verb, uint8_t option) {
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(option));
}

std::string ControlName(uint8_t value) {
  static const char* const kNames[] = {"FLOW?",
                                       "NO-FLOW",
                                       "XON-XOFF",
                                       "HARDWARE-FLOW",
                                       "BREAK?",
                                       "BREAK-ON",
                                       "BREAK-OFF",
                                       "DTR?",
                                       "DTR-ON",
                                       "DTR-OFF",
                                       "RTS?",
                                       "RTS-ON",
                                       "RTS-OFF",
                                       "INBOUND-FLOW?",
                                       "INBOUND-NO-FLOW",
                                       "INBOUND-XON-XOFF",
                                       "INBOUND-HARDWARE-FLOW",
                                       "DCD-FLOW",
                                       "DTR-FLOW",
                                       "DSR-FLOW"};
  // The value is the index into the table, so the names must stay in numeric order; a value past
  // the end, such as 20, is shown as its number.
  if (value < std::size(kNames)) return kNames[value];
  return std::to_string(value);
}

std::string ModemStateText(uint8_t bits) {
  static const char* const kBits[] = {"delta-CTS", "delta-DSR", "RI-ended", "delta-CD",
                                      "CTS",       "DSR",       "RI",       "CD"};
  std::string text;
  // From the high bit down, so the line levels come before the changes: 0x31 reads "DSR CTS
  // delta-CTS".
  for (int bit = 7; bit >= 0; --bit) {
    if ((bits & (1 << bit)) == 0) continue;
    if (!text.empty()) text += ' ';
    text += kBits[bit];
  }
  return text.empty() ? "none" : text;
}

std::string HexBytes(std::string_view value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : value) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside the digits
    // without this cast.
    auto byte = static_cast<uint8_t>(c);
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace

std::string ComCommandName(uint8_t command) {
  static const char* const kNames[] = {
      "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
      "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  // A server's code is folded onto the client's: 105 becomes 5, SET-CONTROL. 113 becomes 13, which
  // has no name, and is shown with its original number as "#113".
  uint8_t code = command >= kServerOffset ? static_cast<uint8_t>(command - kServerOffset) : command;
  if (code < std::size(kNames)) return kNames[code];
  return "#" + std::to_string(command);
}

std::string OptionName(uint8_t option) {
  switch (option) {
    case kBinary:
      return "BINARY";
    case kEcho:
      return "ECHO";
    case kSuppressGoAhead:
      return "SUPPRESS-GO-AHEAD";
    case kComPort:
      return "COM-PORT-OPTION";
    default:
      return "option " + std::to_string(option);
  }
}

std::string DescribeComCommand(uint8_t command, std::string_view value) {
  std::string text = ComCommandName(command);
  uint8_t code = command >= kServerOffset ? static_cast<uint8_t>(command - kServerOffset) : command;
  // Must come before the first byte is read: a command without a value has none, and its name is
  // all there is to show.
  if (value.empty()) return text;
  auto first = static_cast<uint8_t>(value[0]);
  switch (code) {
    case kSignature:
      return text + " \"" + std::string(value) + "\"";
    case kSetBaudRate:
      // A value of the wrong length leaves the switch and is shown as hex bytes below, so a
      // malformed message stays visible in the trace.
      if (value.size() == 4) return text + " " + std::to_string(RateFromValue(value));
      break;
    case kSetControl:
      if (value.size() == 1) return text + " " + ControlName(first);
      break;
    case kNotifyModemState:
    case kSetModemStateMask:
      if (value.size() == 1) return text + " " + ModemStateText(first);
      break;
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
    case kPurgeData:
    case kNotifyLineState:
    case kSetLineStateMask:
      if (value.size() == 1) return text + " " + std::to_string(first);
      break;
    default:
      break;
  }
  return text + " [" + HexBytes(value) + "]";
}

std::string RateValue(uint32_t rate) {
  std::string value(4, '\0');
  // Highest byte first, whatever the machine's own byte order: 38400 is 0x9600 and gives 00 00 96
  // 00.
  for (int i = 0; i < 4; ++i)
    value[static_cast<size_t>(i)] = static_cast<char>(rate >> (24 - 8 * i));
  return value;
}

uint32_t RateFromValue(std::string_view value) {
  if (value.size() != 4) return 0;
  uint32_t rate = 0;
  // The cast keeps a byte such as 0x96 from being sign-extended, which would set all the higher
  // bits of the rate.
  for (char c : value) rate = rate << 8 | static_cast<uint8_t>(c);
  return rate;
}

std::string Codec::Start() {
  std::string out;
  for (uint8_t option : {kBinary, kSuppressGoAhead, kComPort}) {
    // Marked before the request goes out, so that Negotiate knows the server's WILL, WONT, DO or
    // DONT as the answer and sends nothing back.
    client_[option] = kWantYes;
    AppendCommand(out, kWill, option);
  }
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    server_[option] = kWantYes;
    AppendCommand(out, kDo, option);
  }
  return out;
}

void Codec::EncodeData(const uint8_t* data, size_t count, std::string& wire) {
  wire.reserve(wire.size() + count);
  for (size_t i = 0; i < count; ++i) {
    wire.push_back(static_cast<char>(data[i]));
    // The receiver reads a single 0xFF as the start of a command, so 01 FF 02 goes out as 01 FF FF
    // 02.
    if (data[i] == kIac) wire.push_back(static_cast<char>(kIac));
  }
}

std::string Codec::Command(uint8_t command, std::string_view value, int64_t now_ns) {
  std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                     static_cast<char>(command)};
  // Only the value is escaped; the framing bytes around it must stay single. SET-BAUDRATE 38400
  // goes out as FF FA 2C 01 00 00 96 00 FF F0.
  EncodeData(reinterpret_cast<const uint8_t*>(value.data()), value.size(), out);
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSe));
  // Added at the end, so the list stays in sending order and a search from the front finds the
  // oldest. The value is kept unescaped, to be handed back in the kAnswer or kUnanswered event.
  pending_.push_back({command, GroupOf(command, value), std::string(value), now_ns});
  return out;
}

bool Codec::Waiting(uint8_t command, std::string_view value) const {
  // Groups must be equal here; 0 is no wildcard as it is in ComPortMessage. Asking for SET-CONTROL
  // without a value therefore does not find a waiting DTR-ON, which is in group 3.
  uint8_t group = GroupOf(command, value);
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Pending& p) { return p.command == command && p.group == group; });
}

bool Codec::Negotiating() const {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int option = 0; option < 256; ++option) {
    if (server_[option] == kWantYes || client_[option] == kWantYes) return true;
  }
  return false;
}

void Codec::Expire(int64_t now_ns, std::vector<Event>& events) {
  // The predicate also reports the events, which works because erase_if applies it exactly once to
  // each entry. An answer that comes after its command has expired finds no entry and becomes a
  // kNotice, unless a newer command of its kind is waiting.
  std::erase_if(pending_, [&](const Pending& p) {
    // A command exactly kAnswerWaitNs old is already overdue.
    if (now_ns - p.sent_ns < kAnswerWaitNs) return false;
    Event event{Event::kUnanswered, 0, false, 0, {}, {}};
    event.command = p.command;
    event.value = p.value;
    events.push_back(std::move(event));
    return true;
  });
}

void Codec::Negotiate(uint8_t verb, uint8_t option, std::string& reply,
                      std::vector<Event>& events) {
  // The server's side of an option follows its WILL and WONT, ours its DO and
  // DONT. A request of ours is answered by the server's reply and needs no
  // reply again; anything else gets one, so neither side waits forever, and
  // an option already in the state asked for gets none, so no loop starts.
  bool server_side = verb == kWill || verb == kWont;
  bool on = verb == kWill || verb == kDo;
  // A reference, so the assignments below change the stored state. The two sides are independent:
  // BINARY can be on for the server and off for the client.
  OptionState& state = server_side ? server_[option] : client_[option];
  bool wanted = server_side ? ServerWanted(option) : ClientWants(option);
  uint8_t yes = server_side ? kDo : kWill;
  uint8_t no = server_side ? kDont : kWont;
  auto event = [&](Event::Kind kind) {
    Event e{kind, 0, false, 0, {}, {}};
    e.option = option;
    e.server_side = server_side;
    events.push_back(std::move(e));
  };
  if (on) {
    if (state == kYes) return;
    // This is the answer to our own request from Start, so it is recorded without a reply.
    if (state == kWantYes) {
      state = kYes;
      event(Event::kAgreed);
    } else if (wanted) {
      // The server proposed it first, or again after an earlier refusal; the reply completes the
      // agreement.
      state = kYes;
      AppendCommand(reply, yes, option);
      event(Event::kAgreed);
    } else {
      // The state stays kNo, so a repeated offer is refused again each time. WILL ECHO, for one,
      // is answered with DONT ECHO.
      AppendCommand(reply, no, option);
      event(Event::kRefused);
    }
    return;
  }
  if (state == kNo) return;
  // Only the withdrawal of an agreed option is confirmed. In kWantYes the server is declining our
  // request, and that needs no reply.
  if (state == kYes) AppendCommand(reply, no, option);
  state = kNo;
  event(Event::kRefused);
}

void Codec::ComPortMessage(std::vector<Event>& events) {
  if (sub_.empty()) {
    events.push_back({Event::kMalformed, kComPort, false, 0, "an empty com port message", {}});
    return;
  }
  auto code = static_cast<uint8_t>(sub_[0]);
  // Has to precede the subtraction below, which would wrap for a code under 100.
  if (code < kServerOffset) {
    // A server asking the client for something a client does not offer.
    events.push_back({Event::kMalformed,
                      kComPort,
                      false,
                      code,
                      "a client's command from the server: " + ComCommandName(code),
                      {}});
    return;
  }
  auto command = static_cast<uint8_t>(code - kServerOffset);
  std::string value = sub_.substr(1);
  uint8_t group = GroupOf(command, value);
  // The first match is the oldest request. It is matched by line, not by value: DTR-OFF answers a
  // waiting DTR-ON, and the event's |asked| lets the receiver see the difference. An answer with
  // group 0 takes the oldest command with its code.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.command == command && (p.group == group || group == 0);
  });
  if (it != pending_.end()) {
    // Moved out before the erase, which destroys the entry.
    std::string asked = std::move(it->value);
    pending_.erase(it);
    events.push_back({Event::kAnswer, kComPort, true, command, std::move(value), std::move(asked)});
  } else {
    events.push_back({Event::kNotice, kComPort, true, command, std::move(value), {}});
  }
}

void Codec::EndSubnegotiation(std::vector<Event>& events) {
  // Tested first, so that a com port message cut at the limit is never read as a whole one.
  if (sub_overflow_) {
    events.push_back({Event::kMalformed,
                      sub_option_,
                      true,
                      0,
                      "a subnegotiation of " + OptionName(sub_option_) + " longer than " +
                          std::to_string(kMaxSubnegotiation) + " bytes",
                      {}});
  } else if (sub_option_ == kComPort) {
    ComPortMessage(events);
  }
  // Subnegotiations of other options were never agreed to: ignored.
  sub_.clear();
  sub_overflow_ = false;
}

void Codec::Receive(const uint8_t* bytes, size_t count, std::string& data, std::string& reply,
                    std::vector<Event>& events) {
  // The byte after an IAC that is neither IAC nor a negotiation's verb.
  auto command = [this](uint8_t byte) {
    // IAC (255) would pass this test too, so both callers handle it before they come here.
    if (byte >= kWill) {
      // Kept in a member because the option byte may arrive only with the next call.
      verb_ = byte;
      state_ = kOption;
    } else if (byte == kSb) {
      state_ = kSubOption;
    } else {
      // NOP, go-ahead, break and the like carry nothing for the line.
      state_ = kData;
    }
  };
  // The state lives in members and the outputs are only appended to, so the result does not depend
  // on how the socket split the bytes.
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    switch (state_) {
      case kData:
        if (byte == kIac) {
          state_ = kCommand;
        } else {
          data.push_back(static_cast<char>(byte));
        }
        break;
      case kCommand:
        if (byte == kIac) {
          data.push_back(static_cast<char>(kIac));
          state_ = kData;
        } else {
          command(byte);
        }
        break;
      case kOption:
        Negotiate(verb_, byte, reply, events);
        state_ = kData;
        break;
      case kSubOption:
        sub_option_ = byte;
        sub_.clear();
        sub_overflow_ = false;
        state_ = kSubData;
        break;
      case kSubData:
        if (byte == kIac) {
          state_ = kSubCommand;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_.push_back(static_cast<char>(byte));
        } else {
          // The excess is dropped, but reading goes on to IAC SE, or the rest of the message would
          // end up in the line data. 256 bytes still fit; the 257th sets the flag.
          sub_overflow_ = true;
        }
        break;
      case kSubCommand:
        if (byte == kIac) {
          // An escaped 0xFF counts as one byte towards the limit, since only the decoded byte is
          // stored.
          if (sub_.size() < kMaxSubnegotiation) {
            sub_.push_back(static_cast<char>(kIac));
          } else {
            sub_overflow_ = true;
          }
          state_ = kSubData;
        } else if (byte == kSe) {
          EndSubnegotiation(events);
          state_ = kData;
        } else {
          // An unescaped IAC inside a subnegotiation: the server's message
          // is broken. Drop it and read the IAC as the start of a command.
          events.push_back(
              {Event::kMalformed,
               sub_option_,
               true,
               0,
               "a subnegotiation of " + OptionName(sub_option_) + " cut by a telnet command",
               {}});
          sub_.clear();
          sub_overflow_ = false;
          // Sets the next state itself. After FF FA 2C 69, the bytes FF FB 00 drop the message and
          // are then handled as WILL BINARY.
          command(byte);
        }
        break;
    }
  }
}

}  // namespace kavro::telnet
