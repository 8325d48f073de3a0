// The two builds of the utility: the static carrier, one file for any
// x86-64 Linux machine that makers pack firmware onto (the driver cases run
// it in a guest that has no C library at all), and the program that links
// the system's OpenSSL and c-ares, which the distribution ships. Each says in
// --version which libraries it runs with, and kavro-pack warns a maker who
// packs onto the dynamic one.
#include <ares.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;

const std::string kCarrier = std::string(KAVRO_BIN_DIR) + "/carrier/kavro-upgrade";
const std::string kProgram = std::string(KAVRO_BIN_DIR) + "/kavro-upgrade";

bool CarrierBuilt() { return access(kCarrier.c_str(), X_OK) == 0; }

TEST(StaticProgram, TheCarrierNeedsNoLibraryAndCarriesNoSymbols) {
  if (!CarrierBuilt()) GTEST_SKIP() << "no carrier in this build (a sanitized build makes none)";
  std::ifstream in(kCarrier, std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  file.copy(reinterpret_cast<char*>(&header), sizeof header);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), file.size());
  ASSERT_LE(header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr), file.size());
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    file.copy(reinterpret_cast<char*>(&segment), sizeof segment,
              header.e_phoff + i * sizeof segment);
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "it asks for a dynamic loader";
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "it links libraries";
  }
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    file.copy(reinterpret_cast<char*>(&section), sizeof section,
              header.e_shoff + i * sizeof section);
    EXPECT_NE(section.sh_type, static_cast<Elf64_Word>(SHT_SYMTAB)) << "it is not stripped";
  }
}

TEST(StaticProgram, TheOtherBuildLinksTheSystemsOpensslAndCares) {
  std::string dynamic;
  ASSERT_EQ(RunProgram({"/usr/bin/readelf", "-d", kProgram}, &dynamic), 0) << dynamic;
  for (const char* library : {"libssl.so.3", "libcrypto.so.3", "libcares.so.2"}) {
    EXPECT_THAT(dynamic, HasSubstr(std::string("Shared library: [") + library + "]"));
  }
}

// The second line of --version names what each build runs with: the carrier
// the versions linked into it (a maker rebuilds it when they are old), the
// other the libraries the system loaded.
TEST(StaticProgram, VersionNamesTheLibrariesAndHowTheyAreLinked) {
  const struct {
    std::string program;
    std::string line;
  } kCases[] = {
      {kCarrier, std::string("Linked in statically: ") + OPENSSL_VERSION_TEXT + " and c-ares " +
                     ARES_VERSION_STR +
                     " (their fixes reach this file only when it is built again)."},
      {kProgram, std::string("Shared libraries of the system: ") +
                     OpenSSL_version(OPENSSL_VERSION) + " and c-ares " + ares_version(nullptr) +
                     "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    if (c.program == kCarrier && !CarrierBuilt()) continue;
    std::string output;
    ASSERT_EQ(RunProgram({c.program, "--version"}, &output), 0) << output;
    EXPECT_EQ(output, "kavro-upgrade 2.0 (KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM)\n" +
                          c.line + "\n");
  }
}

// A packed file made on the dynamic program runs only where its libraries
// are: kavro-pack packs it, and says so with the carrier's place.
TEST(StaticProgram, KavroPackWarnsOfADynamicProgramOnly) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const struct {
    std::string program;
    bool warned;
  } kCases[] = {{kProgram, true}, {kCarrier, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    if (c.program == kCarrier && !CarrierBuilt()) continue;
    std::string output;
    EXPECT_EQ(RunProgram({BuiltProgram("kavro-pack"), "--description", kModel560Description,
                          "--loader", fx.loader_path(), "--flash", fx.flash_path(), "--output",
                          fx.work_dir() + "/packed", c.program},
                         &output),
              0)
        << output;
    const auto warning = LinesWith(output, "kavro-pack: warning: ");
    if (c.warned) {
      ASSERT_EQ(warning.size(), 1u) << output;
      EXPECT_THAT(warning[0], HasSubstr(c.program + " is linked dynamically"));
      EXPECT_THAT(warning[0], HasSubstr("/usr/lib/kavro-upgrade/kavro-upgrade"));
    } else {
      EXPECT_THAT(warning, ::testing::IsEmpty()) << output;
    }
    EXPECT_THAT(output, HasSubstr("Verdict:        sound"));
  }
}

}  // namespace
}  // namespace kavro
