/*
 * Checks where the upgrade history is kept and how it is written, rotated and read back. The place
 * is worked out from a made-up environment, user id and root, so that test touches no real folder.
 * The file tests share a fixture that gives each test a fresh folder under /tmp and removes it
 * afterwards. They append through AppendHistory, where an empty string means success, then look at
 * the raw files or at what ReadHistory returns. One test forks real processes, because the appends
 * have to hold up between programs running at once.
 */
#include "report/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

TEST(HistoryPlace, RootsUsersAndTheSettingThatTurnsItOff) {
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    uid_t user;
    const char* path;
    // Cases that leave this out get an empty prefix, so root's path starts at /var/log. "/t" is
    // put in front of that path, and nullopt means root has no place at all.
    std::optional<std::string> root = std::string();
  } kCases[] = {
      {"root", {{"XDG_STATE_HOME", "/home/ann/.state"}}, 0, "/var/log/kavro-upgrade/history.jsonl"},
      {"user",
       {{"XDG_STATE_HOME", "/home/ann/.state"}, {"HOME", "/home/ann"}},
       1000,
       "/home/ann/.state/kavro-upgrade/history.jsonl"},
      {"user, no XDG_STATE_HOME",
       {{"HOME", "/home/ann"}},
       1000,
       "/home/ann/.local/state/kavro-upgrade/history.jsonl"},
      {"a relative XDG_STATE_HOME counts as none",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/h"}},
       1000,
       "/h/.local/state/kavro-upgrade/history.jsonl"},
      {"no folder at all", {}, 1000, ""},
      {"off for a user", {{"KAVRO_HISTORY", "off"}, {"HOME", "/home/ann"}}, 1000, ""},
      {"off for root", {{"KAVRO_HISTORY", "off"}}, 0, ""},
      {"root without a folder for it", {}, 0, "", std::nullopt},
      {"root under a test's folder", {}, 0, "/t/var/log/kavro-upgrade/history.jsonl", "/t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HistoryPlace place = FindHistoryPlace(
        [&](const char* name) {
          // Null stands for an unset variable, as with getenv. The pointer refers into the case's
          // own map, which outlives the call.
          auto found = c.environment.find(name);
          return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        c.user, c.root);
    EXPECT_EQ(place.path, c.path);
    // Exactly one of the two is filled: a path, or the reason there is none.
    EXPECT_EQ(place.why_none.empty(), *c.path != '\0');
  }
}

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kavro-history-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    // Neither folder above the file exists yet; the first append has to make them.
    path_ = folder_ + "/state/kavro-upgrade/history.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string folder_, path_;
};

TEST_F(HistoryFile, AppendsMakesItsFolderAndRotatesToOneOlderFile) {
  // Lines of 300 KB: the fourth would take the file past 1 MiB.
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    lines.push_back("{\"run\":" + std::to_string(i) + ",\"pad\":\"" + std::string(300000, 'x') +
                    "\"}");
    ASSERT_EQ(AppendHistory(path_, lines.back(), false), "");
    EXPECT_LT(std::filesystem::file_size(path_), static_cast<uintmax_t>(kHistoryLimit));
  }
  struct stat st;
  ASSERT_EQ(stat((folder_ + "/state/kavro-upgrade").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // 0..2 went with the first rotation, 3..5 are the older file, 6 the new.
  EXPECT_EQ(Text(path_), lines[6] + "\n");
  EXPECT_EQ(Text(path_ + ".1"), lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
  Result<std::vector<std::string>> read = ReadHistory(path_);
  ASSERT_TRUE(read) << read.failure().reason;
  // Reading gives the newest line first and goes on from the current file into the older one.
  EXPECT_EQ(*read, (std::vector<std::string>{lines[6], lines[5], lines[4], lines[3]}));
}

TEST_F(HistoryFile, RunsSideBySideRotateOnceAndLoseNoLine) {
  // Just under the limit: the first append of either run rotates.
  ASSERT_EQ(AppendHistory(path_, std::string(kHistoryLimit - 100, 'o'), false), "");
  // The 200 new lines come to about 186 KB, far below the limit, so a second rotation could only
  // come from two runs both acting on the same full file. It would push the old content out of the
  // ".1" file.
  constexpr int kRuns = 4, kLines = 50;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "{\"run\":" + std::to_string(run) +
                                 ",\"line\":" + std::to_string(i) + ",\"pad\":\"" +
                                 std::string(900, 'p') + "\"}";
        // _exit leaves at once, so the child neither goes on with the parent's tests nor runs
        // TearDown on the shared folder. Its exit status is how a failed append reaches the
        // parent.
        if (!AppendHistory(path_, line, false).empty()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The old content is the older file, whole; every new line is in the new one.
  EXPECT_EQ(Text(path_ + ".1"), std::string(kHistoryLimit - 100, 'o') + "\n");
  Result<std::vector<std::string>> read = ReadHistory(path_);
  ASSERT_TRUE(read) << read.failure().reason;
  const std::vector<std::string>& lines = *read;
  // 4 x 50 new lines and the one old line make 201.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRuns * kLines + 1));
  // The last entry is the old line of o's, which is no JSON, so the loop stops before it. A line
  // torn by another run's write would fail to parse here.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(nlohmann::json::accept(lines[i])) << lines[i].substr(0, 80);
  }
}

TEST_F(HistoryFile, RefusesWhatIsNoFileOfItsOwnAndSaysWhy) {
  // This append makes the folders, which the plants below need to be there already.
  ASSERT_EQ(AppendHistory(path_, "{}", false), "");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } kCases[] = {
      {"a FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0600); }},
      {"a second name of another file",
       [this](const std::string& path) {
         // A hard link gives both names the same content, so an append through the history's name
         // would change the user's file. The check after the loop would show it.
         std::ofstream(folder_ + "/other") << "the user's file\n";
         link((folder_ + "/other").c_str(), path.c_str());
       }},
      {"a folder", [](const std::string& path) { mkdir(path.c_str(), 0700); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the case before left, a folder included. For the hard link it
    // takes away only this name and leaves "other" in place.
    std::filesystem::remove_all(path_);
    c.plant(path_);
    const std::string error = AppendHistory(path_, "{\"run\":1}", false);
    EXPECT_NE(error, "");
    EXPECT_NE(error.find("history.jsonl"), std::string::npos) << error;
  }
  EXPECT_EQ(Text(folder_ + "/other"), "the user's file\n");
}

TEST(HistoryLine, PutsTheTimeFirstAndKeepsTheReport) {
  // The number is seconds since 1970 in UTC: 27012 seconds into its day is 07:30:12. The report's
  // own fields follow unchanged and in their order.
  EXPECT_EQ(HistoryLine(R"({"schema":1,"status":0})", 1798961412),
            R"({"time":"2027-01-03T07:30:12Z","schema":1,"status":0})");
}

}  // namespace
}  // namespace kavro
