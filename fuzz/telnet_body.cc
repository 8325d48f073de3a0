// The fuzz body of the telnet codec that the network serial port speaks.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_bodies.h"
#include "platform/serial/rfc2217/telnet_codec.h"

namespace kavro::fuzzing {

namespace {

using telnet::Codec;
using telnet::Event;

// Everything one codec has put out so far. The piecewise calls all fill the same instance, so
// their sum can be held against the result of a single call.
struct Decoded {
  std::string data;
  std::string reply;
  std::vector<Event> events;
};

// A codec that has opened and asked for the line settings, so that answers
// in the input find requests waiting.
Codec Opened() {
  // Each codec under test starts from this same state, so a difference between two of them can
  // come only from how the bytes were cut.
  Codec codec;
  codec.Start();
  codec.Command(telnet::kSetBaudRate, telnet::RateValue(38400), 0);
  codec.Command(telnet::kSetDataSize, std::string(1, '\x08'), 0);
  codec.Command(telnet::kSetControl, std::string(1, static_cast<char>(telnet::kControlDtrOn)), 0);
  return codec;
}

bool SameEvents(const std::vector<Event>& a, const std::vector<Event>& b) {
  // Comparing sizes first keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].option != b[i].option ||
        a[i].server_side != b[i].server_side || a[i].command != b[i].command ||
        a[i].value != b[i].value) {
      return false;
    }
  }
  return true;
}

// Replies are whole three-byte negotiations and nothing else.
bool WholeNegotiations(const std::string& reply) {
  // The length test also keeps reply[i + 1] in range; an empty reply passes.
  if (reply.size() % 3 != 0) return false;
  for (size_t i = 0; i < reply.size(); i += 3) {
    // The casts matter where char is signed: 0xFF would read as -1 and never equal kIac. WILL is
    // the lowest negotiation verb (251), so a subnegotiation's 250 is refused.
    auto verb = static_cast<uint8_t>(reply[i + 1]);
    if (static_cast<uint8_t>(reply[i]) != telnet::kIac || verb < telnet::kWill) return false;
  }
  return true;
}

}  // namespace

FuzzRun RunTelnetInput(const uint8_t* data, size_t size) {
  // The low three bits of the first byte give the length of the cut list, 1 to 8 bytes counting
  // that byte itself, capped at the input's size. A first byte of 3 takes four bytes. Empty input
  // must not read data[0].
  const std::string cuts(reinterpret_cast<const char*>(data),
                         std::min<size_t>(size, size == 0 ? 0 : 1 + (data[0] & 7)));
  const std::string stream(reinterpret_cast<const char*>(data) + cuts.size(), size - cuts.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());

  Decoded whole;
  Codec whole_codec = Opened();
  whole_codec.Receive(bytes, stream.size(), whole.data, whole.reply, whole.events);

  Decoded pieces;
  Codec piece_codec = Opened();
  size_t at = 0;
  for (size_t turn = 0; at < stream.size(); ++turn) {
    // The cut lengths after the first byte are used in rotation; with none, the stream goes in
    // byte by byte.
    size_t length = cuts.size() <= 1 ? 1 : static_cast<uint8_t>(cuts[1 + turn % (cuts.size() - 1)]);
    // A cut of 0 is raised to 1, or the loop would never advance, and the last piece is capped at
    // what remains.
    length = std::min(std::max<size_t>(length, 1), stream.size() - at);
    piece_codec.Receive(bytes + at, length, pieces.data, pieces.reply, pieces.events);
    at += length;
  }
  const std::string ending = "returned";
  if (whole.data != pieces.data) return {"the line data differs whole and in pieces", ending};
  if (whole.reply != pieces.reply) return {"the replies differ whole and in pieces", ending};
  if (!SameEvents(whole.events, pieces.events)) {
    return {"the events differ whole and in pieces", ending};
  }
  // Decoding only drops or merges bytes, as FF FF becomes one FF.
  if (whole.data.size() > stream.size()) return {"more line data than bytes came", ending};
  // The replies were found equal above, so checking one covers both.
  if (!WholeNegotiations(whole.reply)) return {"a reply that is not a whole negotiation", ending};
  for (const Event& event : whole.events) {
    if (event.value.size() > Codec::kMaxSubnegotiation) {
      return {"a subnegotiation kept past its limit", ending};
    }
  }

  // The input as line data: the server's codec doubles IAC, ours undoes it.
  std::string wire;
  // For example, FF 41 travels as FF FF 41 and must return as FF 41, with no reply or event, since
  // doubled IACs carry no command.
  Codec::EncodeData(bytes, stream.size(), wire);
  Decoded echo;
  Codec echo_codec = Opened();
  echo_codec.Receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), echo.data,
                     echo.reply, echo.events);
  if (echo.data != stream || !echo.reply.empty() || !echo.events.empty()) {
    return {"line data with IAC doubled did not come back as it was", ending};
  }
  // An empty first field means that every check held.
  return {{}, ending};
}

std::vector<FuzzSeed> TelnetSeeds() {
  auto b = [](std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
  };
  // ser2net's opening and answers as it sends them, cut in a few ways.
  const std::string opening = b({0xFF, 0xFD, 0,    0xFF, 0xFB, 0,    0xFF, 0xFD, 3,    0xFF, 0xFB,
                                 3,    0xFF, 0xFD, 44,   0xFF, 0xFB, 1,    0xFF, 0xFD, 24});
  // The first answer carries 00 00 96 00, which is 38400, the rate Opened() asked for.
  const std::string answers =
      b({0xFF, 0xFA, 44,   101,  0,   0,    0x96, 0,    0xFF, 0xF0, 0xFF, 0xFA, 44,  102,  8,
         0xFF, 0xF0, 0xFF, 0xFA, 44,  103,  1,    0xFF, 0xF0, 0xFF, 0xFA, 44,   104, 1,    0xFF,
         0xF0, 0xFF, 0xFA, 44,   107, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 44,   112,  1,   0xFF, 0xF0});
  const std::string data = b({'O', 'K', '\r', '\n', 0xFF, 0xFF, 0xFF, 0xF1});
  // Each seed opens with its cut list: 3, 2, 5, 7 means four list bytes, then pieces of 2, 5, 7, 2
  // and so on.
  return {
      {"opening-whole", b({0}) + opening, true},
      {"answers-bytewise", b({1, 1}) + answers, true},
      {"mixed-cuts", b({3, 2, 5, 7}) + opening + data + answers + data, true},
      {"broken-sub", b({0}) + b({0xFF, 0xFA, 44, 101, 0xFF, 0xFB, 1, 'x', 0xFF, 0xFA, 44}), true},
  };
}

}  // namespace kavro::fuzzing
