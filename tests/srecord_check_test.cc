/*
 * Feeds S-record text to the checker and expects whole, well-formed text to pass and anything else
 * to be refused with the line at fault. The Check helper cuts each text into pieces and then
 * finishes, so the same verdict must come out wherever the cuts fall.
 */
#include "package/srecord_check.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

// The count 09 covers four address bytes, four data bytes and the checksum. The bytes from the
// count on add up to A3, whose complement is 5C.
constexpr const char* kData = "S30900009000010203045C";  // four bytes at 0x9000
constexpr const char* kClose = "S70500000000FA";

// Stops at the first refused piece and calls Finish only if every piece passed. An empty text goes
// straight to Finish. The piece size must not be 0, or the loop would not advance.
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
  const std::string kGood[] = {
      std::string(kData) + "\r\n" + kClose + "\r\n",
      std::string(kData) + "\r\r\n" + kClose + "\r\r\n",
      std::string(kData) + "\r\n" + kData + "\r\r\n" + kClose + "\r\n",
      "S00600004844521B\r\nS1130000285F245F2212226A000424290008237C2A\r\nS5030001FB\r\n"
      "S9030000FC\r\n",
      "S804000000FB\r\n",
  };
  for (const std::string& text : kGood) {
    // Pieces of one byte split hex pairs and line ends, so the checker has to carry its state from
    // one Feed to the next.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, text.size()}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      std::string error;
      EXPECT_TRUE(Check(text, piece, &error)) << error;
    }
  }
}

TEST(SrecordCheck, RefusesTheFirstBadRecordOrLine) {
  const std::string data(kData);
  const struct {
    const char* name;
    std::string text;
    const char* line;  // where the fault is reported
  } kCases[] = {
      {"wrong checksum", "S30900009000010203045D\r\n" + std::string(kClose) + "\r\n", "line 1"},
      {"lower-case hex", "S30900009000010203045c\r\n" + std::string(kClose) + "\r\n", "line 1"},
      {"count too large", "S30A00009000010203045B\r\n" + std::string(kClose) + "\r\n", "line 1"},
      {"count too small for the address", "S3030000FC\r\n" + std::string(kClose) + "\r\n",
       "line 1"},
      {"no record type S4", "S40900009000010203045C\r\n" + std::string(kClose) + "\r\n",
       "line 1"},
      {"not a record", "hello\r\n", "line 1"},
      {"empty line", data + "\r\n\r\n" + kClose + "\r\n", "line 2"},
      {"line feed alone", data + "\n" + kClose + "\r\n", "line 1"},
      {"carriage return alone", data + "\r" + kClose + "\r\n", "line 1"},
      {"three carriage returns", data + "\r\r\r\n" + kClose + "\r\n", "line 1"},
      {"no closing record", data + "\r\n", "line 2"},
      {"record after the closing one", std::string(kClose) + "\r\n" + data + "\r\n", "line 2"},
      {"last line without its line end", data + "\r\n" + kClose, "line 2"},
      {"header after the first record", data + "\r\nS00600004844521B\r\n" + kClose + "\r\n",
       "line 2"},
      {"line longer than any record", std::string(600, 'S') + "\r\n", "line 1"},
      {"nothing at all", "", "line 1"},
  };
  // A piece one byte longer than the text hands it over in a single Feed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{5}, c.text.size() + 1}) {
      std::string error;
      EXPECT_FALSE(Check(c.text, piece, &error));
      EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
    }
  }
}

// Calls Feed directly, since Check would stop after the first refusal. The closing record is good
// by itself, but must not clear the earlier fault.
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
