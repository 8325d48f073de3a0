// Cuts the model and version out of the description in one way for every screen
// and check.
#include "package/package_text.h"

#include "platform/text.h"

namespace kavro {

std::string PackageModelText(const std::string& description) {
  long dot = static_cast<long>(TextPos(description, "."));
  return TextCopy(description, 1, dot - 3);
}

std::string PackageVersionText(const std::string& description) {
  long dot = static_cast<long>(TextPos(description, "."));
  long comma = static_cast<long>(TextPos(description, ","));
  return TextCopy(description, dot - 1, comma - dot + 1);
}

}  // namespace kavro
