// The utility is one file for any x86-64 Linux machine: linked statically
// and stripped before anything packs it. (The driver cases run it in a guest
// that has no C library at all.)
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(StaticProgram, TheBuiltUtilityNeedsNoLibraryAndCarriesNoSymbols) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized build links the utility dynamically";
#endif
  std::ifstream in(std::string(KAVRO_BIN_DIR) + "/kavro-upgrade", std::ios::binary);
  ASSERT_TRUE(in) << "kavro-upgrade is not built";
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

}  // namespace
