// The end-to-end tests' shared helpers.
#include "support/end_to_end.h"

#include <unistd.h>

#include <algorithm>

#include "support/upgrade_fixture.h"

namespace kavro {

::testing::AssertionResult OneReport(const std::string& output, nlohmann::json& report) {
  // The empty test comes first because back() on an empty string is undefined.
  if (output.empty() || output.back() != '\n' ||
      std::count(output.begin(), output.end(), '\n') != 1) {
    return ::testing::AssertionFailure() << "not one line: " << output;
  }
  // With exceptions off, bad JSON parses to a discarded value, which is no object; |report| is
  // overwritten even then.
  report = nlohmann::json::parse(output, nullptr, false);
  if (!report.is_object()) return ::testing::AssertionFailure() << "no JSON object: " << output;
  return ::testing::AssertionSuccess();
}

std::string Sha256Of(const std::string& path) {
  std::string output;
  EXPECT_EQ(RunProgram({"/usr/bin/sha256sum", path}, &output), 0) << path;
  // The 64 hex digits precede the file name; a failed run's shorter output is returned without
  // throwing.
  return output.substr(0, 64);
}

bool CanDropPrivileges() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

}  // namespace kavro
