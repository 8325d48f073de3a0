// The table of statuses: every name leads back to its row, and a number
// leads to the row that the program or job it belongs to means by it.
#include "run/status.h"

#include <gtest/gtest.h>

#include <set>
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

}  // namespace
}  // namespace kavro
