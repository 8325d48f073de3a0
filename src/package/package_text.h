// The model and the version that the package description names, as the
// screens show them and the version match compares them.
#ifndef KAVRO_PACKAGE_PACKAGE_TEXT_H_
#define KAVRO_PACKAGE_PACKAGE_TEXT_H_

#include <string>
#include <string_view>

namespace kavro {

/// The model: the description's first P - 3 characters, P being the position
/// (from 1) of its first "."; it stops before the "V", the digit and the "."
/// that open the version and keeps the blank in front of the "V". Empty when
/// the description holds no ".". "KAVRO vimbra 560 Voice V1.20," gives
/// "KAVRO vimbra 560 Voice ".
std::string PackageModelText(const std::string& description);

/// The version: from the digit before the first "." up to the character before
/// the first "," (C - P + 1 characters from P - 1, C the position of the first
/// ","), cut with TextCopy's clamping. "KAVRO vimbra 560 Voice V1.20," gives
/// "1.20".
std::string PackageVersionText(const std::string& description);

/// The whole version after the last "V" of |text| (a description or the
/// modem's answer to "ATI3"), up to the first "," or NUL after it, blanks
/// around it taken off: "KAVRO vimbra 560 Voice V10.20," gives "10.20", where
/// PackageVersionText keeps one digit before the "." ("0.20"). Empty when
/// |text| holds no "V".
std::string WholeVersionText(std::string_view text);

/// How a package's version stands to the modem's.
enum class VersionOrder {
  kNewer,    // the package is newer than the modem's firmware
  kSame,     // the same version
  kOlder,    // the package is older: a downgrade
  kUnknown,  // one of them does not read as numbers
};

/// Compares two whole versions as numbers: each is one or more runs of digits
/// parted by single "."s, compared run by run, a missing run counting as 0
/// (1.9 is older than 1.10, 9.90 older than 10.20, 1.2 older than 1.20, 1.20
/// the same as 1.20.0). kUnknown when either is anything else ("", "1.2a").
VersionOrder CompareVersions(std::string_view package_version, std::string_view modem_version);

/// "newer", "same" or "older"; null for kUnknown.
const char* VersionOrderName(VersionOrder order);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_TEXT_H_
