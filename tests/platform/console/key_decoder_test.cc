/*
 * Feeds terminal bytes to KeyDecoder and checks the key values that come out. Feed takes bytes,
 * HasKey and TakeKey empty the queue of keys, and Expire tells the decoder that the escape delay
 * has passed. An extended key comes as two values, 0 and then its scan code.
 */
#include "platform/console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro {
namespace {

// Feeds |bytes|, lets the escape delay pass, and gives every key value.
std::vector<int> Decode(const std::string& bytes, bool terminal = true) {
  KeyDecoder decoder(terminal);
  decoder.Feed(bytes);
  // Without this an Esc at the end of |bytes| would stay pending and its key would be missing.
  decoder.Expire();
  std::vector<int> keys;
  while (decoder.HasKey()) keys.push_back(decoder.TakeKey());
  return keys;
}

TEST(KeyDecoder, ReadsTheKeySequencesOfCommonTerminals) {
  // A NUL byte gives 0, 3, since a lone 0 would make the next key look like a scan code. Among the
  // unknown sequences '$' ends the last one, so the 'b' after it is a key.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> keys;
  } kCases[] = {
      {"xterm cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
      {"cursor keys in application mode", "\x1bOA\x1bOB\x1bOC\x1bOD", {0, 72, 0, 80, 0, 77, 0, 75}},
      {"xterm Home and End", "\x1b[H\x1b[F\x1bOH\x1bOF", {0, 71, 0, 79, 0, 71, 0, 79}},
      {"console Home and End", "\x1b[1~\x1b[4~", {0, 71, 0, 79}},
      {"rxvt Home and End", "\x1b[7~\x1b[8~", {0, 71, 0, 79}},
      {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0, 82, 0, 83, 0, 73, 0, 81}},
      {"xterm F1 to F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0, 59, 0, 60, 0, 61, 0, 62}},
      {"rxvt F1 to F4", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {0, 59, 0, 60, 0, 61, 0, 62}},
      {"F5 to F12",
       "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68, 0, 133, 0, 134}},
      {"Linux console F1 to F5",
       "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
       {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
      {"modifiers are ignored", "\x1b[1;5A\x1b[3;2~\x1b[1;2P\x1bO5D", {0, 72, 0, 83, 0, 59, 0, 75}},
      {"Shift-Tab", "\x1b[Z", {0, 15}},
      {"keypad in application mode", "\x1bOp\x1bOy\x1bOM\x1bOk", {'0', '9', 13, '+'}},
      {"Enter, Ctrl-C and Ctrl-backslash are plain keys", "\r\x03\x1c", {13, 3, 28}},
      {"NUL is never the half of an extended key", std::string("\0x", 2), {0, 3, 'x'}},
      {"unknown sequences yield nothing",
       "a\x1b[99~\x1b[?1;2c\x1b[<0;3;4M\x1b[I\x1b[12;40R\x1bOz\x1b[2$b",
       {'a', 'b'}},
      {"an overlong sequence is consumed whole", "\x1b[123456789012345678~x", {'x'}},
      {"Alt and a key", "\x1bx", {27, 'x'}},
      {"two Esc presses", "\x1b\x1b", {27, 27}},
      {"Esc, then a cursor key", "\x1b\x1b[A", {27, 0, 72}},
      {"a control byte breaks off a sequence", "\x1b[1\r\x1b[\x1b[B", {13, 0, 80}},
      {"bytes above 127 are keys", "\xe9", {0xE9}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.bytes), c.keys);
  }
}

// Esc may be a key or the start of a sequence, and only the next byte or the delay can settle
// which.
TEST(KeyDecoder, EscAloneWaitsForTheDelay) {
  KeyDecoder decoder;
  decoder.Feed(0x1b);
  EXPECT_FALSE(decoder.HasKey());
  EXPECT_TRUE(decoder.pending());
  decoder.Expire();
  ASSERT_TRUE(decoder.HasKey());
  EXPECT_EQ(decoder.TakeKey(), 27);
  EXPECT_FALSE(decoder.pending());

  // A sequence cut short by the delay is dropped; what follows reads normally.
  decoder.Feed("\x1b[1");
  // None of the three bytes may turn up later as a key, not even the 27.
  decoder.Expire();
  decoder.Feed("y");
  ASSERT_TRUE(decoder.HasKey());
  EXPECT_EQ(decoder.TakeKey(), 'y');
  EXPECT_FALSE(decoder.HasKey());
}

TEST(KeyDecoder, WithoutATerminalEveryByteIsAKey) {
  // LF and CR both become 13, and the bytes of a cursor sequence come out one by one.
  EXPECT_EQ(Decode("y\n\x1b[A\r", false), (std::vector<int>{'y', 13, 27, '[', 'A', 13}));
  // The length is given because a plain literal would end at the NUL and make an empty string.
  EXPECT_EQ(Decode(std::string("\0", 1), false), (std::vector<int>{0, 3}));
}

}  // namespace
}  // namespace kavro
