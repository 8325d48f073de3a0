/*
 * Checks what a Trace records by feeding it port events and bytes, then reading back a file, the
 * pending text or the line that Finish returns. The first constructor argument names a file that
 * gets the record; the second names a fallback that gets it only after certain runs. A test that
 * looks at a file calls Finish with the run's status first, as the end line and the fallback's
 * fate hang on that status. The fixture gives its tests a folder each, so none sees another's
 * files.
 */
#include "platform/trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kavro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Send(Trace& trace, std::string_view bytes) {
  trace.Sent(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Receive(Trace& trace, std::string_view bytes) {
  trace.Received(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("kavro-trace-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run can leave its folder behind and its process id can come round again, so
    // leftovers go before the folder is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(TraceTest, FileHoldsEveryEntryWithItsTimeInOrder) {
  const fs::path file = dir_ / "dialogue.txt";
  {
    Trace trace(file.string());
    trace.PortOpened("COM1 (/dev/ttyUSB0)", 9600, false);
    Send(trace, "ATZ\r");
    // One call, two entries: the record breaks after each newline byte, giving "ATZ\r\r\n" and
    // then "OK\r\n".
    Receive(trace, "ATZ\r\r\nOK\r\n");
    trace.PortClosed("COM1 (/dev/ttyUSB0)");
    trace.PortOpened("COM1 (/dev/ttyUSB0)", 28800, true);
    trace.Error("read COM1 (/dev/ttyUSB0): Input/output error");
    trace.Note("input flushed, 3 bytes discarded");
    EXPECT_EQ(trace.Finish(13), "");
  }
  // These are patterns, so the parentheses are escaped, and \\r stands for a backslash and an r in
  // the file, not for a carriage return.
  const char* const kExpected[] = {
      R"(open COM1 \(/dev/ttyUSB0\) at 9600 bit/s)",
      R"(> ATZ\\r)",
      R"(< ATZ\\r\\r\\n)",
      R"(< OK\\r\\n)",
      R"(close COM1 \(/dev/ttyUSB0\))",
      R"(reopen COM1 \(/dev/ttyUSB0\) at 28800 bit/s)",
      R"(! read COM1 \(/dev/ttyUSB0\): Input/output error)",
      R"(- input flushed, 3 bytes discarded)",
      R"(end status 13)",
  };
  std::vector<std::string> lines = Lines(ReadFile(file));
  // Nine entries and the '#' line make ten. This must be an ASSERT, as the loop below indexes up
  // to lines[9].
  ASSERT_EQ(lines.size(), std::size(kExpected) + 1) << ReadFile(file);
  EXPECT_EQ(lines[0][0], '#');
  double previous = 0;
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    std::smatch match;
    // Five spaces and one digit before the point hold only for times under ten seconds.
    ASSERT_TRUE(std::regex_match(lines[i + 1], match,
                                 std::regex(R"( {5}(\d\.\d{6}) )" + std::string(kExpected[i]))));
    double time = std::stod(match[1]);
    // Equal times are allowed, since entries may come within the same microsecond or from one
    // call.
    EXPECT_GE(time, previous);
    previous = time;
  }
  EXPECT_FALSE(fs::exists(dir_ / "kavro-trace.log"));
}

TEST(EscapeForTrace, ShowsControlAndHighBytesAsEscapes) {
  const struct {
    // A std::string with a given length, because the second case starts with a zero byte, at which
    // a plain C string would end.
    std::string bytes;
    const char* shown;
  } kCases[] = {
      {"OK", "OK"},
      {std::string("\0\x1b[2J", 5), "\\x00\\x1b[2J"},
      {"\t\\\x7f\xff", "\\t\\\\\\x7f\\xff"},
      {"S1130000", "S1130000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(EscapeForTrace(c.bytes), c.shown);
  }
}

TEST_F(TraceTest, LongRunsOfBytesGoOnOverLinesOfTheSameTime) {
  Trace trace;
  std::string record(200, 'S');
  Send(trace, record);
  std::vector<std::string> lines = Lines(trace.pending());
  // Without this, a record left whole on one line would pass the checks below unnoticed.
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"( *\d+\.\d{6} > (S+))"))) << line;
    joined += match[1];
  }
  EXPECT_EQ(joined, record);
}

TEST_F(TraceTest, KeptRecordIsWrittenOnlyWhenARunWithAPortFails) {
  enum PortUse { kNoPort, kOpened, kOpenFailed };
  const struct {
    const char* name;
    PortUse port;
    int status;
    bool written;
  } kCases[] = {
      {"no modem answered", kOpened, 3, true},
      {"open failed", kOpenFailed, 13, true},
      {"read past the end of a file", kOpened, 100, true},
      {"success", kOpened, 0, false},
      {"the user said no", kOpened, 2, false},
      {"the user declined the upload", kOpened, 5, false},
      {"the modem is already upgraded", kOpened, 6, false},
      {"failure before any port", kNoPort, 10, false},
      {"signal", kOpened, 143, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path fallback = dir_ / "kavro-trace.log";
    // Without this the file written by one case would still be there for the next, and "success"
    // would find the one from status 100.
    fs::remove(fallback);
    Trace trace("", fallback.string());
    if (c.port == kOpened) {
      trace.PortOpened("COM1 (/dev/ttyS0)", 9600, false);
    } else if (c.port == kOpenFailed) {
      trace.OpenFailed("COM1 (/dev/ttyS0)", 9600, "open(/dev/ttyS0): Permission denied");
    }
    // Bytes are sent in the kNoPort case too, which shows that bytes alone do not get a file
    // written.
    Send(trace, "ATZ\r");
    std::string line = trace.Finish(c.status);
    EXPECT_EQ(fs::exists(fallback), c.written);
    if (c.written) {
      EXPECT_EQ(line, "kavro-upgrade: the serial dialogue of this run is in " + fallback.string());
      std::string text = ReadFile(fallback);
      EXPECT_THAT(text, HasSubstr("> ATZ\\r\n"));
      EXPECT_THAT(text, HasSubstr("end status " + std::to_string(c.status) + "\n"));
    } else {
      EXPECT_EQ(line, "");
    }
    EXPECT_EQ(trace.Finish(c.status), "") << "a second finish";
  }
}

TEST_F(TraceTest, KeptRecordReplacesAPlantedLinkWithoutFollowingIt) {
  const fs::path victim = dir_ / "victim";
  const fs::path fallback = dir_ / "kavro-trace.log";
  std::ofstream(victim) << "precious";
  // Opening the fallback path for writing would follow this link and overwrite the victim, so
  // Finish has to put a new file in the link's place.
  fs::create_symlink(victim, fallback);
  Trace trace("", fallback.string());
  trace.PortOpened("COM1 (/dev/ttyS0)", 9600, false);
  EXPECT_THAT(trace.Finish(12), HasSubstr(fallback.string()));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(fallback));
  EXPECT_THAT(ReadFile(fallback), HasSubstr("open COM1"));
}

TEST_F(TraceTest, MemoryKeepsTheNewestPartOnly) {
  const size_t kKept = 4096;
  const fs::path fallback = dir_ / "kavro-trace.log";
  Trace trace("", fallback.string(), kKept);
  trace.PortOpened("COM1 (/dev/ttyS0)", 38400, false);
  for (int i = 0; i < 5000; ++i) Send(trace, "S" + std::to_string(i) + "\r\n");
  // That is 8392 bytes: the buffer may pass the limit for a while, but may not grow with the 5000
  // entries.
  EXPECT_LE(trace.pending().size(), 2 * kKept + 200);
  trace.Finish(8);
  std::string text = ReadFile(fallback);
  EXPECT_THAT(text, HasSubstr("> S4999\\r\\n\n"));
  EXPECT_THAT(text, HasSubstr("# earlier entries dropped"));
  EXPECT_THAT(text, Not(HasSubstr("open COM1")));
  EXPECT_THAT(text, Not(HasSubstr("> S0\\r")));
  // Only whole lines are kept.
  for (const std::string& line : Lines(text)) {
    if (line[0] == '#') continue;
    // A cut in the middle of an entry would leave a line without its time, which this pattern
    // refuses.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"( *\d+\.\d{6} .*)"))) << line;
  }
}

TEST_F(TraceTest, UnwritableFileFallsBackToTheKeptRecord) {
  const fs::path fallback = dir_ / "kavro-trace.log";
  // The parent folder is never made, so the file cannot be created; the constructor must bear
  // that, and the failure comes out in Finish's line.
  Trace trace((dir_ / "missing-dir" / "trace.txt").string(), fallback.string());
  trace.PortOpened("COM2 (/dev/ttyS1)", 9600, false);
  std::string line = trace.Finish(3);
  EXPECT_THAT(line, HasSubstr("could not write the trace"));
  EXPECT_THAT(line, HasSubstr("missing-dir/trace.txt"));
  EXPECT_THAT(line, HasSubstr(fallback.string()));
  EXPECT_THAT(ReadFile(fallback), HasSubstr("open COM2"));
}

}  // namespace
}  // namespace kavro
