/*
 * Compares a program's text with a stored file byte for byte, or rewrites that file when the
 * environment variable is exactly "1"; only a mismatch splits both texts into lines, to name the
 * first that differs.
 */
#include "support/golden.h"

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {

namespace {

// getline drops the newlines, and a final one adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KAVRO_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("KAVRO_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    if (!WriteFileBytes(path, actual))
      return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess() << "wrote " << path;
  }
  const std::string expected = ReadFileBytes(path);
  if (expected == actual) return ::testing::AssertionSuccess();
  const std::vector<std::string> want = Lines(expected);
  const std::vector<std::string> got = Lines(actual);
  size_t line = 0;
  while (line < want.size() && line < got.size() && want[line] == got[line]) ++line;
  auto at = [](const std::vector<std::string>& lines, size_t i) {
    return i < lines.size() ? "\"" + lines[i] + "\"" : std::string("the end");
  };
  return ::testing::AssertionFailure()
         << "tests/golden/" << name << " differs at line " << line + 1 << ": it has "
         << at(want, line) << ", the program wrote " << at(got, line)
         << "\n(if the change is meant, run the test with KAVRO_UPDATE_GOLDEN=1 and review the "
            "file's diff)\nThe program wrote:\n"
         << actual;
}

}  // namespace kavro
