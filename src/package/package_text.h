// The model and the version that the package description names, as the
// screens show them and the version match compares them.
#ifndef KAVRO_PACKAGE_PACKAGE_TEXT_H_
#define KAVRO_PACKAGE_PACKAGE_TEXT_H_

#include <string>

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

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_TEXT_H_
