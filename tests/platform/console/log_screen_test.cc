#include "platform/console/log_screen.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kavro {
namespace {

class LogScreenTest : public testing::Test {
 protected:
  LogScreen screen_{[this] { return now_ms_; }};
  int64_t now_ms_ = 0;

  void Line(int row, const std::string& text) {
    screen_.MoveTo(1, row);
    screen_.Write(text);
    screen_.EndLine();
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(screen_.TakeOutput());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // One redraw of the transfer counts, as the progress display does it.
  void Counts(long transferred, long total) {
    Line(21, "Bytes transferred: " + std::to_string(transferred));
    Line(22, "Bytes remaining: " + std::to_string(total - transferred) + "    ");
  }
};

TEST_F(LogScreenTest, WritesEachRowOnceTheCursorLeavesIt) {
  screen_.Write("KAVRO UPGRADE UTILITY");
  screen_.EndLine();
  screen_.EndLine();
  screen_.Write("Program date");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"KAVRO UPGRADE UTILITY", ""}));
  screen_.MoveTo(1, 5);  // leaves row 3
  screen_.Write("Model   ");
  screen_.MoveTo(30, 5);  // further along the same row: not done with it
  screen_.Write("V1.20");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Program date"}));
  screen_.MoveTo(1, 9);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Model                        V1.20"}));
}

TEST_F(LogScreenTest, FlushShowsAPromptWithoutLineEnd) {
  screen_.MoveTo(1, 11);
  screen_.Write("Do you want to continue (Y/N) ?");
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  screen_.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Do you want to continue (Y/N) ?"}));
  screen_.Flush();
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(LogScreenTest, ClearSeparatesScreensAndShowsWhatWasPending) {
  screen_.Clear();  // nothing shown yet: no empty line
  Line(1, "first screen");
  screen_.Write("pending");
  screen_.Clear();
  screen_.Clear();
  Line(1, "second screen");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"first screen", "pending", "", "second screen"}));
}

TEST_F(LogScreenTest, ARowRedrawnInPlaceShowsAtMostOnceASecond) {
  // The copy progress: row 2 redrawn over and over without a line end.
  for (long copied = 1000; copied <= 40000; copied += 1000) {
    screen_.MoveTo(1, 2);
    screen_.Write("Processing byte " + std::to_string(copied) + " OF 40000");
    now_ms_ += 100;
  }
  std::vector<std::string> during = Lines();
  screen_.Clear();
  std::vector<std::string> at_clear = Lines();
  // Shown at the start and then about once in each of the 4 seconds.
  EXPECT_EQ(during, (std::vector<std::string>{
                        "Processing byte 1000 OF 40000", "Processing byte 2000 OF 40000",
                        "Processing byte 12000 OF 40000", "Processing byte 22000 OF 40000",
                        "Processing byte 32000 OF 40000"}));
  EXPECT_EQ(at_clear, (std::vector<std::string>{"Processing byte 40000 OF 40000", ""}));
}

TEST_F(LogScreenTest, TransferCountsAlwaysShowFromOnePass) {
  const long kTotal = 390870;
  Line(20, "Ascii   Started");
  Counts(0, kTotal);
  for (long sent = 60; sent < kTotal; sent += 60) {
    Counts(sent, kTotal);
    now_ms_ += 4;  // 60 bytes at 38400 bit/s take about 16 ms; faster here
  }
  Counts(kTotal, kTotal);
  Line(23, "Ascii   ended");
  std::vector<std::string> lines = Lines();

  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "Ascii   Started");
  EXPECT_EQ(lines.back(), "Ascii   ended");
  EXPECT_EQ(lines[lines.size() - 3], "Bytes transferred: 390870");
  EXPECT_EQ(lines[lines.size() - 2], "Bytes remaining: 0");
  // 6515 redraws in 26 simulated seconds: one pair a second, besides the
  // first display, the first redraw and the last.
  EXPECT_LE(lines.size(), 2u + 2u * (26u + 3u));
  // Every pair shown adds up to the size: both counts come from one redraw.
  for (size_t i = 1; i + 2 < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].rfind("Bytes transferred: ", 0), 0u);
    ASSERT_EQ(lines[i + 1].rfind("Bytes remaining: ", 0), 0u);
    long transferred = std::stol(lines[i].substr(19));
    long remaining = std::stol(lines[i + 1].substr(17));
    EXPECT_EQ(transferred + remaining, kTotal);
  }
}

TEST_F(LogScreenTest, ARowRedrawnWithTheSameTextIsNotRepeated) {
  Line(10, "Abort denied       ");
  Line(21, "Bytes transferred: 0");
  now_ms_ += 5000;
  Line(10, "Abort denied       ");
  Line(21, "Bytes transferred: 0");
  screen_.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Abort denied", "Bytes transferred: 0"}));
}

TEST_F(LogScreenTest, HeldRowsComeOutBeforeALaterRow) {
  Line(21, "Bytes transferred: 0");
  Line(21, "Bytes transferred: 60");   // the first redraw shows at once
  Line(21, "Bytes transferred: 120");  // within the second: held back
  Line(10, "Abort denied       ");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Bytes transferred: 0", "Bytes transferred: 60",
                                               "Bytes transferred: 120", "Abort denied"}));
}

TEST_F(LogScreenTest, WrapsPastColumn80AndScrollsAtTheBottom) {
  screen_.MoveTo(75, 1);
  screen_.Write("0123456789");
  screen_.MoveTo(1, 25);
  screen_.Write("last row");
  screen_.EndLine();
  screen_.Write("after the scroll");
  screen_.EndLine();
  EXPECT_EQ(Lines(), (std::vector<std::string>{std::string(74, ' ') + "012345", "6789", "last row",
                                               "after the scroll"}));
}

}  // namespace
}  // namespace kavro
