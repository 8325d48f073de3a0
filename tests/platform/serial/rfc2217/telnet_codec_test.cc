#include "platform/serial/rfc2217/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial/rfc2217/network_address.h"

namespace kavro::telnet {
namespace {

// Takes ints so that 0 and values above 127 can be listed; a string literal would end at the first
// zero byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// What a codec made of one stream: line data, replies and events in a
// comparable form.
struct Decoded {
  std::string data;
  std::string reply;
  std::vector<std::string> events;
  bool operator==(const Decoded&) const = default;
};

// Gives kind/option/server_side/command. In the expected strings below, kind 0 is an option
// agreed, 1 one refused, 2 an answer to a request, 3 a message nobody asked for and 5 a broken
// subnegotiation. Option events end in SIGNATURE too, so that tail means something only for com
// port messages.
std::string EventText(const Event& e) {
  return std::to_string(e.kind) + "/" + std::to_string(e.option) + "/" +
         std::to_string(e.server_side) + "/" + DescribeComCommand(e.command, e.value);
}

// Adds to |out| rather than replacing it: several calls with one codec and one Decoded read as a
// single stream.
void Feed(Codec& codec, std::string_view piece, Decoded& out) {
  std::vector<Event> events;
  codec.Receive(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), out.data, out.reply,
                events);
  for (const Event& e : events) out.events.push_back(EventText(e));
}

// A codec that has sent its opening requests and the line settings.
Codec Opened() {
  // Both requests stay waiting until a server's answer comes, so an answer to either is reported
  // as kind 2. The bytes to be sent are dropped, since no test here looks at them.
  Codec codec;
  codec.Start();
  codec.Command(kSetBaudRate, RateValue(38400), 0);
  codec.Command(kSetDataSize, Bytes({8}), 0);
  return codec;
}

TEST(TelnetCodec, DoublesEveryIacOnTheWayOutAndTakesItSingleOnTheWayIn) {
  // 0 and 0xFE stand beside the 0xFF bytes to show that only 0xFF is doubled: seven bytes with
  // three 0xFF become ten on the wire.
  const std::string data = Bytes({'A', 0xFF, 0xFF, 0, 0xFE, 0xFF, 'z'});
  std::string wire;
  Codec::EncodeData(reinterpret_cast<const uint8_t*>(data.data()), data.size(), wire);
  EXPECT_EQ(wire, Bytes({'A', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFE, 0xFF, 0xFF, 'z'}));

  Codec codec = Opened();
  Decoded got;
  Feed(codec, wire, got);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.reply, "");
  EXPECT_TRUE(got.events.empty());

  // A value with 0xFF in it is doubled inside the subnegotiation too:
  // 65535 bit/s is 00 00 FF FF.
  Codec fresh;
  fresh.Start();
  EXPECT_EQ(fresh.Command(kSetBaudRate, RateValue(65535), 0),
            Bytes({0xFF, 0xFA, 44, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
  Decoded answer;
  // An answer carries the request's code plus 100, here 101 for 1. The four 0xFF after the zeros
  // are two value bytes; only the fifth, followed by 0xF0, ends the subnegotiation.
  Feed(fresh, Bytes({0xFF, 0xFA, 44, 101, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}), answer);
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0], "2/44/1/SET-BAUDRATE 65535");
  EXPECT_FALSE(fresh.Waiting(kSetBaudRate));
}

// A server's stream with every kind of message, cut in two at every byte and
// fed byte by byte, decodes exactly as it does whole.
TEST(TelnetCodec, AStreamCutAtEveryByteDecodesAsItDoesWhole) {
  const std::string stream =
      Bytes({'O', 'K', 0xFF, 0xFF}) +
      Bytes({0xFF, 0xFD, 0, 0xFF, 0xFB, 0, 0xFF, 0xFD, 44, 0xFF, 0xFB, 1}) +  // DO/WILL, WILL ECHO
      Bytes({0xFF, 0xFA, 44, 101, 0, 0, 0x96, 0x00, 0xFF, 0xF0}) +            // baud 38400
      Bytes({'\r', 0xFF, 0xF1, '\n'}) +                                       // a NOP in the data
      Bytes({0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0}) +                        // modem state
      Bytes({0xFF, 0xFA, 44, 102, 8, 0xFF, 0xF0}) +                           // data size
      Bytes({0xFF, 0xFA, 44, 100, 's', 'e', 'r', 0xFF, 0xFF, 0xFF, 0xF0}) +   // signature
      Bytes({'!'});
  Decoded whole;
  {
    Codec codec = Opened();
    codec.Command(kSignature, "", 0);
    Feed(codec, stream, whole);
  }
  EXPECT_EQ(whole.data, Bytes({'O', 'K', 0xFF, '\r', '\n', '!'}));
  EXPECT_EQ(whole.reply, Bytes({0xFF, 0xFE, 1}));  // DONT ECHO
  EXPECT_EQ(whole.events,
            (std::vector<std::string>{"0/0/0/SIGNATURE", "0/0/1/SIGNATURE", "0/44/0/SIGNATURE",
                                      "1/1/1/SIGNATURE", "2/44/1/SET-BAUDRATE 38400",
                                      "3/44/1/NOTIFY-MODEMSTATE DSR CTS", "2/44/1/SET-DATASIZE 8",
                                      "2/44/1/SIGNATURE \"ser\xff\""}));
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Codec codec = Opened();
    codec.Command(kSignature, "", 0);
    Decoded pieces;
    Feed(codec, stream.substr(0, cut), pieces);
    Feed(codec, stream.substr(cut), pieces);
    EXPECT_EQ(pieces, whole);
  }
  Codec codec = Opened();
  codec.Command(kSignature, "", 0);
  Decoded bytewise;
  for (char c : stream) Feed(codec, std::string_view(&c, 1), bytewise);
  EXPECT_EQ(bytewise, whole);
}

TEST(TelnetCodec, ACommandWithoutAnAnswerCountsAsUnsupportedOnceItsWaitIsOver) {
  Codec codec;
  codec.Start();
  codec.Command(kSetControl, Bytes({kControlDtrOn}), 1000);
  codec.Command(kSetControl, Bytes({kControlRtsOn}), 1000);
  EXPECT_TRUE(codec.Waiting(kSetControl, Bytes({kControlDtrOn})));
  // The RTS answer clears the RTS request only.
  Decoded got;
  // Both requests use the same command, so the answer has to be matched by its value as well.
  Feed(codec, Bytes({0xFF, 0xFA, 44, 105, kControlRtsOn, 0xFF, 0xF0}), got);
  EXPECT_EQ(got.events, std::vector<std::string>{"2/44/1/SET-CONTROL RTS-ON"});
  EXPECT_FALSE(codec.Waiting(kSetControl, Bytes({kControlRtsOn})));

  std::vector<Event> events;
  // The wait runs from the time given to Command and its end is inclusive: one nanosecond earlier
  // nothing expires, at 1000 + kAnswerWaitNs the request does.
  codec.Expire(1000 + Codec::kAnswerWaitNs - 1, events);
  EXPECT_TRUE(events.empty());
  codec.Expire(1000 + Codec::kAnswerWaitNs, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::kUnanswered);
  EXPECT_EQ(DescribeComCommand(events[0].command, events[0].value), "SET-CONTROL DTR-ON");
  events.clear();
  codec.Expire(1000 + 10 * Codec::kAnswerWaitNs, events);
  EXPECT_TRUE(events.empty()) << "reported twice";
  // Answers find the oldest request of their line: the answer to NO-FLOW
  // is not taken for the HARDWARE-FLOW that followed it.
  Codec flow;
  flow.Start();
  flow.Command(kSetControl, Bytes({kControlNoFlow}), 0);
  flow.Command(kSetControl, Bytes({kControlHardwareFlow}), 0);
  std::vector<Event> answers;
  std::string data, reply;
  const std::string both = Bytes({0xFF, 0xFA, 44, 105, kControlNoFlow, 0xFF, 0xF0, 0xFF, 0xFA, 44,
                                  105, kControlHardwareFlow, 0xFF, 0xF0});
  flow.Receive(reinterpret_cast<const uint8_t*>(both.data()), both.size(), data, reply, answers);
  ASSERT_EQ(answers.size(), 2u);
  // |asked| is the value of the request the answer was matched to, |value| what the server sent.
  // Matching the newest request first would pair HARDWARE-FLOW with the answer NO-FLOW here.
  for (const Event& e : answers) {
    EXPECT_EQ(e.kind, Event::kAnswer);
    EXPECT_EQ(e.asked, e.value);
  }
  // An answer that comes after all is told unasked, not lost.
  Feed(codec, Bytes({0xFF, 0xFA, 44, 105, kControlDtrOn, 0xFF, 0xF0}), got);
  // The expired request is no longer waiting, hence kind 3 instead of 2. |got| still holds the RTS
  // answer, so only the last event is looked at.
  EXPECT_EQ(got.events.back(), "3/44/1/SET-CONTROL DTR-ON");
}

TEST(TelnetCodec, NegotiatesItsOwnOptionsAndRefusesEveryOther) {
  const struct {
    const char* name;
    std::string from_server;
    std::string reply;
    bool binary_both_ways;
  } kCases[] = {
      {"agrees", Bytes({0xFF, 0xFD, 0, 0xFF, 0xFB, 0, 0xFF, 0xFD, 3, 0xFF, 0xFB, 3}), "", true},
      {"asks first, is agreed", Bytes({0xFF, 0xFD, 0, 0xFF, 0xFD, 0, 0xFF, 0xFB, 0}), "", true},
      {"terminal type and echo refused", Bytes({0xFF, 0xFD, 24, 0xFF, 0xFB, 1}),
       Bytes({0xFF, 0xFC, 24, 0xFF, 0xFE, 1}), false},
      {"binary refused", Bytes({0xFF, 0xFE, 0, 0xFF, 0xFC, 0}), "", false},
      {"binary agreed, later withdrawn", Bytes({0xFF, 0xFD, 0, 0xFF, 0xFB, 0, 0xFF, 0xFC, 0}),
       Bytes({0xFF, 0xFE, 0}), false},
      {"a refusal of what was never on", Bytes({0xFF, 0xFE, 24, 0xFF, 0xFC, 1}), "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Codec codec;
    EXPECT_EQ(codec.Start(),
              Bytes({0xFF, 0xFB, 0, 0xFF, 0xFB, 3, 0xFF, 0xFB, 44, 0xFF, 0xFD, 0, 0xFF, 0xFD, 3}));
    Decoded got;
    Feed(codec, c.from_server, got);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(codec.ClientHas(kBinary) && codec.ServerHas(kBinary), c.binary_both_ways);
    EXPECT_EQ(got.data, "");
  }
}

TEST(TelnetCodec, ThrowsAwayBrokenSubnegotiationsAndReadsOn) {
  Codec codec = Opened();
  Decoded got;
  // An IAC WILL inside a subnegotiation ends it; the WILL still counts.
  Feed(codec, Bytes({0xFF, 0xFA, 44, 101, 0, 0xFF, 0xFB, 1, 'a'}), got);
  // Far too long a subnegotiation is dropped whole; the data after it stays.
  Feed(codec, Bytes({0xFF, 0xFA, 44, 100}) + std::string(5000, 'x') + Bytes({0xFF, 0xF0, 'b'}),
       got);
  // A subnegotiation of an option never agreed is ignored.
  Feed(codec, Bytes({0xFF, 0xFA, 24, 1, 0xFF, 0xF0, 'c'}), got);
  EXPECT_EQ(got.data, "abc");
  EXPECT_EQ(got.reply, Bytes({0xFF, 0xFE, 1}));
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[0].substr(0, 2), "5/");
  EXPECT_EQ(got.events[1], "1/1/1/SIGNATURE");
  EXPECT_EQ(got.events[2].substr(0, 2), "5/");
  EXPECT_TRUE(codec.Waiting(kSetBaudRate)) << "a broken answer answers nothing";
}

TEST(NetworkPortName, ReadsHostAndPortOrSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
  } kCases[] = {
      {"rfc2217://127.0.0.1:7001", "127.0.0.1", 7001},
      {"RFC2217://termserver:1", "termserver", 1},
      {"rfc2217://[::1]:65535", "::1", 65535},
      {"rfc2217://ts-1.lab.example:2001", "ts-1.lab.example", 2001},
      {"rfc2217s://ts-1.lab.example:2002", "ts-1.lab.example", 2002},
      {"RFC2217S://[::1]:7002", "::1", 7002},
      {"rfc2217s://host", nullptr, 0},
      {"rfc2217ss://host:7002", nullptr, 0},
      {"rfc2217://::1:7001", nullptr, 0},
      {"rfc2217://[::1]7001", nullptr, 0},
      {"rfc2217://[nope]:7001", nullptr, 0},
      {"rfc2217://host", nullptr, 0},
      {"rfc2217://host:0", nullptr, 0},
      {"rfc2217://host:65536", nullptr, 0},
      {"rfc2217://host:70a", nullptr, 0},
      {"rfc2217://:7001", nullptr, 0},
      {"rfc2217://ho st:7001", nullptr, 0},
      {"rfc2217://host\x1b[2J:7001", nullptr, 0},
      {"/dev/ttyS0", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<NetworkPortName> parsed = ParseNetworkPortName(c.text);
    ASSERT_EQ(parsed.ok(), c.host != nullptr) << parsed.failure().reason;
    if (!parsed) {
      EXPECT_NE(parsed.failure().reason, "");
      continue;
    }
    const NetworkPortName& name = *parsed;
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.tls, std::string_view(c.text).substr(0, 11) == "rfc2217s://" ||
                            std::string_view(c.text).substr(0, 11) == "RFC2217S://");
  }
}

TEST(NetworkPortName, ResolvesNumericAddressesAndNamesFromTheHostsFile) {
  const std::string hosts = testing::TempDir() + "/kavro-hosts";
  {
    FILE* f = std::fopen(hosts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "# comment termserver\n127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n"
        "127.0.0.7 TermServer ts # rack 2\nbogus termserver\n",
        f);
    std::fclose(f);
  }
  auto texts = [&](const char* host) {
    std::vector<std::string> out;
    for (const SocketAddress& a : ResolveHost({host, 7001}, hosts)) out.push_back(AddressText(a));
    return out;
  };
  EXPECT_EQ(texts("10.1.2.3"), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(texts("::1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(texts("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(texts("termserver"), std::vector<std::string>{"127.0.0.7"});
  EXPECT_TRUE(texts("rack").empty());
  EXPECT_TRUE(texts("comment").empty());
  std::remove(hosts.c_str());
}

}  // namespace
}  // namespace kavro::telnet
