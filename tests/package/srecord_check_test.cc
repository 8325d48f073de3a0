/*
 * Feeds S-record text to SrecordCheck and checks which texts it accepts and which record, byte and
 * line it names for a fault. A checker takes the text through Feed calls in order, each telling
 * whether the text is still good, and Finish then judges whether it is complete. The tables are
 * run in pieces of several sizes, so a record or line end split between two calls must give the
 * same verdict as one handed over whole.
 */
#include "package/srecord_check.h"

#include <gtest/gtest.h>

#include <string>

#include "package/srecord_format.h"
#include "support/srecord_cases.h"

namespace kavro {
namespace {

// Count 09 covers four address bytes, four data bytes and the checksum. The checksum is the ones'
// complement of the sum's low byte: 09+90+01+02+03+04 = A3, which gives 5C. With CR LF the line
// takes 24 bytes, hence "at byte 24" for what follows it.
constexpr const char* kData = "S30900009000010203045C";  // four bytes at 0x9000
constexpr const char* kClose = "S70500000000FA";

// Stops at the first piece that is refused and calls Finish only when every piece was accepted.
// The fault can come from either call, so the error is copied out in both cases. |piece| must be
// above 0 for a text that is not empty, or the loop would not advance.
bool Check(const std::string& text, size_t piece, std::string* error = nullptr) {
  SrecordCheck check;
  bool good = true;
  for (size_t at = 0; at < text.size() && good; at += piece) {
    size_t n = std::min(piece, text.size() - at);
    good = check.Feed(reinterpret_cast<const uint8_t*>(text.data()) + at, n);
  }
  good = good && check.Finish();
  if (error) *error = check.error();
  return good;
}

TEST(SrecordCheck, AcceptsGoodTextInPiecesOfAnySize) {
  const std::string data(kData);
  const std::string close(kClose);
  // CR CR LF has to pass as one line end, and a closing record alone is a complete text. In the
  // last text the Ctrl-Z directly behind the closing record stands in for its line end.
  const std::string kGood[] = {
      data + "\r\n" + close + "\r\n",
      data + "\r\r\n" + close + "\r\r\n",
      data + "\r\n" + data + "\r\r\n" + close + "\r\n",
      "S00600004844521B\r\nS1130000285F245F2212226A000424290008237C2A\r\nS5030001FB\r\n"
      "S9030000FC\r\n",
      "S804000000FB\r\n",
      // As stored firmware files have it: lower-case hex, LF or CR alone,
      // blank lines, blanks at a line's end, the DOS end of file.
      "S30900009000010203045c\n" + close + "\n",
      "S30900009000010203045c\r" + close + "\r",
      data + "\n\r\n\r\n" + close + "\n\n",
      data + "  \t\r\n   \r\n" + close + " \r\n",
      data + "\r\n" + close + "\r\n\x1a",
      data + "\r\n" + close + "\x1a",
  };
  for (const std::string& text : kGood) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, text.size()}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      std::string error;
      EXPECT_TRUE(Check(text, piece, &error)) << error;
    }
  }
}

TEST(SrecordCheck, RefusesTheFirstBadRecordOrLineAndSaysWhere) {
  const std::string data(kData);
  const std::string close(kClose);
  // Some cases carry a checksum that fits, so that only the named fault is left. With count 0A the
  // sum is A4 and 5B is right for it, but nine bytes follow the count instead of ten.
  const struct {
    const char* name;
    std::string text;
    const char* where;  // how the fault's report begins
  } kCases[] = {
      {"wrong checksum", "S30900009000010203045D\r\n" + close + "\r\n", "record 1, at byte 0:"},
      {"wrong checksum in lower case", data + "\r\ns30900009000010203045d\n" + close + "\n",
       "record 2, at byte 24:"},
      {"count too large", "S30A00009000010203045B\r\n" + close + "\r\n", "record 1, at byte 0:"},
      {"count too small for the address", "S3030000FC\r\n" + close + "\r\n", "record 1"},
      {"no record type S4", "S40900009000010203045C\r\n" + close + "\r\n", "record 1"},
      {"not a record", "hello\r\n", "record 1"},
      {"an odd number of hex digits", "S30900009000010203045\r\n" + close + "\r\n",
       "record 1, at byte 0: an odd count of hex digits"},
      {"not a hex digit", "S3090000900001020304XC\r\n" + close + "\r\n", "record 1"},
      {"a blank inside a record", "S309000090 00010203045C\r\n" + close + "\r\n", "record 1"},
      {"a blank before a record", data + "\r\n " + close + "\r\n", "at byte 24:"},
      {"no closing record", data + "\r\n", "at byte 24:"},
      {"record after the closing one", close + "\r\n" + data + "\r\n", "record 2, at byte 16:"},
      {"last line without its line end", data + "\r\n" + close, "record 2, at byte 24:"},
      {"bytes after the end of file", data + "\r\n" + close + "\r\n\x1a\r\n", "at byte 41:"},
      {"header after the first record", data + "\r\nS00600004844521B\r\n" + close + "\r\n",
       "record 2"},
      {"line longer than any record", std::string(600, 'S') + "\r\n", "record 1"},
      {"nothing at all", "", "at byte 0:"},
      {"a Ctrl-Z alone", "\x1a", "at byte 1:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The added 1 keeps the step above 0 for the empty text, which reaches Finish without any Feed
    // call.
    for (size_t piece : {size_t{1}, size_t{5}, c.text.size() + 1}) {
      std::string error;
      EXPECT_FALSE(Check(c.text, piece, &error));
      // rfind with position 0 can match only at the start, so the report must begin with |where|.
      EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
  }
}

// The table that the simulated modem's reader is held to as well.
TEST(SrecordCheck, JudgesEachRecordOfTheSharedTable) {
  const std::string close = std::string(kClose) + "\r\n";
  for (const SrecordCase& c : SrecordCases()) {
    SCOPED_TRACE(c.name);
    // A closing record ends the text itself; any other goes before one.
    const bool closing =
        c.record.size() >= 2 && c.record[0] == 'S' && srecord::IsClosing(c.record[1]);
    std::string error;
    EXPECT_EQ(Check(c.record + "\r\n" + (closing ? "" : close), 5, &error), c.good) << error;
    if (!c.good) {
      EXPECT_EQ(error.rfind("record 1, at byte 0:", 0), 0u) << error;
    }
  }
}

// The second text would be accepted by a new checker, so its refusal shows that the fault is
// remembered across Feed and Finish.
TEST(SrecordCheck, StaysRefusedAfterAFault) {
  SrecordCheck check;
  const std::string bad = "S30900009000010203045D\r\n";
  const std::string good = std::string(kClose) + "\r\n";
  EXPECT_FALSE(check.Feed(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  EXPECT_FALSE(check.Feed(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  EXPECT_FALSE(check.Finish());
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

TEST(SrecordCheck, NamesTheLineOfTheFaultWhateverTheLineEnds) {
  const std::string data(kData);
  const std::string bad = "S30900009000010203045D";  // a wrong checksum
  const struct {
    const char* name;
    std::string text;
    uint64_t line;
  } kCases[] = {
      {"CR LF", data + "\r\n" + data + "\r\n" + bad + "\r\n", 3},
      {"CR CR LF", data + "\r\r\n" + data + "\r\r\n" + bad + "\r\r\n", 3},
      {"LF", data + "\n" + data + "\n" + bad + "\n", 3},
      {"CR alone", data + "\r" + data + "\r" + bad + "\r", 3},
      {"blank lines", data + "\r\n\r\n" + data + "\n\n\n" + bad + "\r\n", 6},
      {"blank CR lines", data + "\r\r\r" + bad + "\r", 4},
      {"no closing record", data + "\r\n" + data + "\r\n", 3},
  };
  for (const auto& c : kCases) {
    for (size_t piece : {size_t{1}, size_t{3}, c.text.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      SrecordCheck check;
      bool good = true;
      for (size_t at = 0; at < c.text.size() && good; at += piece) {
        good = check.Feed(reinterpret_cast<const uint8_t*>(c.text.data()) + at,
                          std::min(piece, c.text.size() - at));
      }
      // Finish runs only if no Feed call refused, which here is the case without a closing record.
      EXPECT_FALSE(good && check.Finish());
      EXPECT_EQ(check.fault_line(), c.line) << check.error();
    }
  }
}

}  // namespace
}  // namespace kavro
