// Golden files: texts the user reads, kept whole under tests/golden/ and
// compared with what the program wrote. A change of those texts is meant to
// show as a diff of the file: run the test with KAVRO_UPDATE_GOLDEN=1 and it
// writes the file from what the program wrote now, for review.
#ifndef KAVRO_TESTS_SUPPORT_GOLDEN_H_
#define KAVRO_TESTS_SUPPORT_GOLDEN_H_

#include <gtest/gtest.h>

#include <string>

namespace kavro {

/// |actual| against tests/golden/|name|; the failure names the first line
/// that differs. With KAVRO_UPDATE_GOLDEN=1 the file is written instead.
::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual);

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_GOLDEN_H_
