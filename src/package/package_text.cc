// Cuts the model and version out of the description in one way for every screen
// and check.
#include "package/package_text.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace kavro {

// Cuts the model and version out of a description and ranks two versions. The first two functions
// count fixed distances from the first ".", so they expect a single digit before it, while
// WholeVersionText starts at the last "V" and takes a number of any length. CompareVersions splits
// both versions into runs of digits held as views into the caller's text and compares those
// without converting them to integers, so a long run cannot overflow.
std::string PackageModelText(const std::string& description) {
  long dot = static_cast<long>(TextPos(description, "."));
  return TextCopy(description, 1, dot - 3);
}

std::string PackageVersionText(const std::string& description) {
  long dot = static_cast<long>(TextPos(description, "."));
  long comma = static_cast<long>(TextPos(description, ","));
  // For "KAVRO vimbra 560 Voice V1.20," the "." is at 26 and the "," at 29: 4 characters from 25,
  // "1.20".
  return TextCopy(description, dot - 1, comma - dot + 1);
}

std::string WholeVersionText(std::string_view text) {
  const size_t v = text.rfind('V');
  if (v == std::string_view::npos) return {};
  std::string_view version = text.substr(v + 1);
  // The length 2 keeps the NUL in the set; without it the literal would end at the ",".
  version = version.substr(0, version.find_first_of(std::string_view(",\0", 2)));
  const size_t first = version.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = version.find_last_not_of(' ');
  return std::string(version.substr(first, last - first + 1));
}

namespace {

// The runs of digits of a version, each without its leading zeros; false for
// anything that is not digits parted by single dots.
bool VersionNumbers(std::string_view version, std::vector<std::string_view>& numbers) {
  if (version.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = std::min(version.find('.', start), version.size());
    std::string_view run = version.substr(start, dot - start);
    // An empty run comes from a leading, trailing or doubled ".", as in "1." or "1..2".
    if (run.empty() || run.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const size_t nonzero = run.find_first_not_of('0');
    // A run of zeros becomes an empty view, equal to a missing run, so 1.20.0 matches 1.20.
    numbers.push_back(nonzero == std::string_view::npos ? std::string_view() : run.substr(nonzero));
    if (dot == version.size()) return true;
    start = dot + 1;
  }
}

// Compares two runs of digits without leading zeros, of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer run is the larger number: "10" beats "9", which comparing
  // characters would reverse.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int compared = a.compare(b);
  return compared < 0 ? -1 : compared > 0 ? 1 : 0;
}

}  // namespace

VersionOrder CompareVersions(std::string_view package_version, std::string_view modem_version) {
  std::vector<std::string_view> package, modem;
  if (!VersionNumbers(package_version, package) || !VersionNumbers(modem_version, modem)) {
    return VersionOrder::kUnknown;
  }
  const size_t runs = std::max(package.size(), modem.size());
  for (size_t i = 0; i < runs; ++i) {
    const int compared = CompareNumbers(i < package.size() ? package[i] : std::string_view(),
                                        i < modem.size() ? modem[i] : std::string_view());
    if (compared != 0) return compared > 0 ? VersionOrder::kNewer : VersionOrder::kOlder;
  }
  return VersionOrder::kSame;
}

const char* VersionOrderName(VersionOrder order) {
  switch (order) {
    case VersionOrder::kNewer:
      return "newer";
    case VersionOrder::kSame:
      return "same";
    case VersionOrder::kOlder:
      return "older";
    case VersionOrder::kUnknown:
      return nullptr;
  }
  return nullptr;
}

}  // namespace kavro
