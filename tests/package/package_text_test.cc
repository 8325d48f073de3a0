/*
 * Checks how a model and a version are cut out of a package description, and how two versions are
 * ordered. Two cuts exist side by side: one works at fixed distances from the first dot, the other
 * takes all that follows the last V. CompareVersions then works on plain version strings and
 * answers kUnknown when either is not made of digits and single dots.
 */
#include "package/package_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

TEST(PackageText, CutsModelAndVersionAroundTheFirstDotAndComma) {
  // Padded with NUL bytes to 39, as a package stores it. The first dot is at index 25: the model
  // is the 23 characters before index 23, the V there is dropped, and the version runs from index
  // 24 to the comma.
  std::string delivered = "KAVRO vimbra 560 Voice V1.20,";
  delivered.resize(39, '\0');
  const struct {
    std::string description;
    const char* model;
    const char* version;
  } kCases[] = {
      {delivered, "KAVRO vimbra 560 Voice ", "1.20"},
      {"KAVRO vimbra 336 Voice V2.10,x.y,", "KAVRO vimbra 336 Voice ", "2.10"},
      {"KAVRO vimbra 560 Voice V1.20", "KAVRO vimbra 560 Voice ", ""},  // no comma
      {"KAVRO,", "", "KAVRO,"},                                         // no dot
      {".5,", "", ".5,"},                                               // dot first
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(PackageModelText(c.description), c.model);
    EXPECT_EQ(PackageVersionText(c.description), c.version);
  }
}

TEST(PackageText, WholeVersionIsAllAfterTheLastV) {
  // With two digits before the dot, a cut one character ahead of it would leave 0.20; going back
  // to the V keeps 10.20. The closing comma, NUL bytes and blanks are dropped, while a blank
  // inside, as in "1.20 beta", stays.
  std::string delivered = "KAVRO vimbra 560 Voice V10.20,";
  delivered.resize(39, '\0');
  const struct {
    std::string text;
    const char* version;
  } kCases[] = {
      {delivered, "10.20"},
      {"KAVRO vimbra 560 Voice V1.30", "1.30"},  // the modem's answer
      {"KAVRO Voice V2.1 V1.9 ", "1.9"},         // the last V counts
      {"KAVRO vimbra 560 Voice V1.20 beta", "1.20 beta"},
      {"KAVRO vimbra 560 Voice", "oice"},  // no version: its model's V
      {"V", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WholeVersionText(c.text), c.version);
  }
}

TEST(PackageText, VersionsCompareAsNumbersRunByRun) {
  const struct {
    const char* package;
    const char* modem;
    // The order tells how the package stands to the modem. Missing runs count as zero, so 1.20.0
    // equals 1.20, but 2 is less than 20. The 21-digit runs exceed 64 bits and must still differ
    // in their last digit.
    VersionOrder order;
  } kCases[] = {
      {"1.10", "1.9", VersionOrder::kNewer},  // not as text
      {"9.90", "10.20", VersionOrder::kOlder},
      {"1.20", "1.30", VersionOrder::kOlder},
      {"1.30", "1.20", VersionOrder::kNewer},
      {"1.20", "1.20", VersionOrder::kSame},
      {"1.20", "01.20", VersionOrder::kSame},
      {"1.20.0", "1.20", VersionOrder::kSame},
      {"1.2", "1.20", VersionOrder::kOlder},
      {"123456789012345678901.1", "123456789012345678902.1", VersionOrder::kOlder},
      {"1.20", "", VersionOrder::kUnknown},
      {"1.20", "1.2a", VersionOrder::kUnknown},
      {"1..2", "1.2", VersionOrder::kUnknown},
      {"1.20 beta", "1.20", VersionOrder::kUnknown},
      {".5", "1.5", VersionOrder::kUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.package) + " against " + c.modem);
    EXPECT_EQ(CompareVersions(c.package, c.modem), c.order);
  }
}

}  // namespace
}  // namespace kavro
