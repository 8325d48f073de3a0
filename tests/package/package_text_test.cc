#include "package/package_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

TEST(PackageText, CutsModelAndVersionAroundTheFirstDotAndComma) {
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

}  // namespace
}  // namespace kavro
