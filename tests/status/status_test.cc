// The table of statuses: every name leads back to its row, and a number
// leads to the row that the program or job it belongs to means by it.
#include "status/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace kavro {
namespace {

TEST(StatusTable, EveryRowIsFoundByItsNameAndItsNumber) {
  std::set<std::string> names;
  std::set<std::pair<unsigned, int>> numbers;
  for (const Status* row : AllStatuses()) {
    SCOPED_TRACE(row->name);
    EXPECT_TRUE(names.insert(row->name).second) << "the name is taken";
    EXPECT_EQ(std::string(row->name).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"),
              std::string::npos);
    EXPECT_EQ(StatusByName(row->name), row);
    EXPECT_FALSE(row->ReportWords().empty());
    const int number = row->per_signal ? SignalStatus(15) : row->number;
    for (unsigned scope : {kScopeUpgrade, kScopePackageInfo, kScopePack}) {
      if ((row->scopes & scope) == 0) continue;
      const Status* found = FindStatus(number, static_cast<StatusScope>(scope));
      ASSERT_NE(found, nullptr);
      // 100 is the one number two rows of a run share; the failure that
      // ends the run names its own.
      if (row != &kIoReadPastEnd) {
        EXPECT_EQ(found, row);
      }
      EXPECT_TRUE(numbers.insert({scope, row->number}).second || row->number == 100)
          << "the number means two things";
    }
  }
}

TEST(StatusTable, NumbersMeanWhatTheirProgramMeans) {
  const struct {
    int number;
    StatusScope scope;
    const char* name;  // null: the program never ends with it
  } kCases[] = {
      {2, kScopeUpgrade, "refused"},
      {2, kScopePack, "pack_usage"},
      {1, kScopePackageInfo, "package_damaged"},
      {1, kScopeUpgrade, "firmware_checksum"},
      {100, kScopePackageInfo, "no_package"},
      {106, kScopePackageInfo, nullptr},
      {SignalStatus(1), kScopeUpgrade, "stopped_by_signal"},
      {SignalStatus(64), kScopeUpgrade, "stopped_by_signal"},
      {128, kScopeUpgrade, nullptr},
      {SignalStatus(65), kScopeUpgrade, nullptr},
      {65, kScopeUpgrade, nullptr},
      {143, kScopePack, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.number) + " in scope " + std::to_string(c.scope));
    const Status* found = FindStatus(c.number, c.scope);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->name, c.name);
    }
  }
  EXPECT_EQ(StatusByName("upgrade_failed"), nullptr);
  EXPECT_EQ(StatusByName("upload_failed"), &kOutcomeUploadFailed);
  EXPECT_EQ(StatusByName(""), nullptr);
}

// A failed run names the ports it could not check for other holders; the
// endings the user chose, or an upgrade that was not needed, are no failure.
TEST(StatusTable, OnlyARunThatWentWrongCountsAsFailed) {
  const struct {
    const char* name;
    bool failed;
  } kCases[] = {
      {"success", false},          {"refused", false},
      {"not_selected", false},     {"already_upgraded", false},
      {"firmware_checksum", true}, {"no_modem", true},
      {"modem_mismatch", true},    {"upload_failed", true},
      {"com_error", true},         {"usage", true},
      {"no_package", true},        {"input_ended", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Status* row = StatusByName(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(RunFailed(row->number), c.failed);
  }
  EXPECT_TRUE(RunFailed(SignalStatus(15)));
}

// A status as a document lists it: its number ("128 + n" for the signals),
// its name and the words beside them.
struct Listed {
  std::string number;
  std::string name;
  std::string words;
};

std::string ReadSource(const std::string& file) {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows of the README's Exit status table: | 6 | `already_upgraded` | words |
std::vector<Listed> ReadmeStatuses() {
  std::vector<Listed> listed;
  std::istringstream text(ReadSource("README.md"));
  static const std::regex kRow(R"(\| ([0-9]+|128 \+ n) \| `([a-z_]+)` \| (.*) \|)");
  bool in_section = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Exit status";
    std::smatch row;
    if (in_section && std::regex_match(line, row, kRow)) listed.push_back({row[1], row[2], row[3]});
  }
  return listed;
}

// The entries of the man page's EXIT STATUS: a .TP tag "\fB6\fP  \fIname\fP"
// and the text below it, its lines joined, \- read as -.
std::vector<Listed> ManPageStatuses(const std::string& page) {
  std::vector<Listed> listed;
  std::istringstream text(ReadSource("dist/man/" + page));
  static const std::regex kTag(R"(\\fB([0-9]+|128\+)\\fP(\\fIn\\fP)?  \\fI([a-z_]+)\\fP)");
  bool in_section = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(".SH ", 0) == 0) in_section = line == ".SH EXIT STATUS";
    if (!in_section) continue;
    std::smatch tag;
    if (std::regex_match(line, tag, kTag)) {
      listed.push_back({tag[2].matched ? "128 + n" : std::string(tag[1]), tag[3], ""});
    } else if (!listed.empty() && line.rfind(".TP", 0) != 0 && line.rfind(".PP", 0) != 0) {
      listed.back().words += " " + std::regex_replace(line, std::regex(R"(\\-)"), "-");
    }
  }
  return listed;
}

// The README and the man pages list every status of their program, no
// other, each with its name and its screen words as the table has them.
TEST(StatusTable, TheDocumentsListEveryStatusOfTheirProgram) {
  const struct {
    const char* document;
    std::vector<Listed> listed;
    StatusScope scope;
    const char* open_quote;
    const char* close_quote;
  } kDocuments[] = {
      {"README.md", ReadmeStatuses(), kScopeUpgrade, "\"", "\""},
      {"kavro-upgrade.1", ManPageStatuses("kavro-upgrade.1"), kScopeUpgrade, "\\(lq", "\\(rq"},
      {"kavro-pack.1", ManPageStatuses("kavro-pack.1"), kScopePack, "\\(lq", "\\(rq"},
  };
  for (const auto& document : kDocuments) {
    SCOPED_TRACE(document.document);
    std::map<std::string, const Listed*> by_name;
    for (const Listed& entry : document.listed) by_name[entry.name] = &entry;
    EXPECT_EQ(by_name.size(), document.listed.size()) << "a name is listed twice";
    size_t rows = 0;
    for (const Status* row : AllStatuses()) {
      if ((row->scopes & document.scope) == 0) continue;
      ++rows;
      SCOPED_TRACE(row->name);
      auto found = by_name.find(row->name);
      ASSERT_NE(found, by_name.end()) << "not listed";
      EXPECT_EQ(found->second->number, row->per_signal ? "128 + n" : std::to_string(row->number));
      if (*row->screen != '\0') {
        EXPECT_NE(found->second->words.find(document.open_quote + std::string(row->screen) +
                                            document.close_quote),
                  std::string::npos)
            << found->second->words;
      }
    }
    EXPECT_EQ(document.listed.size(), rows)
        << "a status is listed that the program never ends with";
  }
}

}  // namespace
}  // namespace kavro
