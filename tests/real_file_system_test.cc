/*
 * Checks the real file system class against files, links and folders on disk, then runs the
 * package steps on top of it with fakes for the console, serial line and the rest. The fixture
 * makes a scratch folder the current directory, so the relative names in the tests resolve there.
 * Tests plant files with plain streams, act through the class, and read the outcome back with
 * plain streams.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

#include "fakes/fake_platform.h"
#include "firmware_gen/firmware_gen.h"
#include "package/extract_images.h"
#include "package/read_package_header.h"
#include "platform/file_system.h"

namespace kavro {
namespace {

namespace fw = firmware;

// Runs each test in a folder of its own as the current directory, where the
// temporary files of the upgrade go.
class RealFiles : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before the chdir below; afterwards getcwd would give the scratch folder and TearDown
    // would have no way back.
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    folder_ = testing::TempDir() + "/real-files-" + std::to_string(getpid());
    mkdir(folder_.c_str(), 0755);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the folder before deleting it. Its name varies only by process id, so tests in one
    // process share it, and this removal is what gives the next one an empty folder.
    ASSERT_EQ(chdir(home_), 0);
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  static void Put(const std::string& name, const std::string& contents) {
    std::ofstream(name, std::ios::binary) << contents;
  }
  // A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
  // that it exists.
  static std::string Contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  RealFileSystem files_;
  std::string folder_;
  char home_[PATH_MAX];
};

TEST_F(RealFiles, CreateReplaceNeverFollowsAPlantedLink) {
  Put("victim", "precious");
  ASSERT_EQ(symlink("victim", "tmp.001"), 0);
  Put("tmp.002", std::string(5000, 'o'));

  for (const char* name : {"./tmp.001", "./tmp.002"}) {
    SCOPED_TRACE(name);
    OpenResult created = files_.CreateReplace(name);
    ASSERT_TRUE(created.file) << created.error;
    EXPECT_EQ(created.file->Write("new", 3).value, 3);
    EXPECT_TRUE(created.file->Close().ok());
    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // For tmp.002 this also proves that none of the 5000 old bytes remain behind the three new
    // ones.
    EXPECT_EQ(Contents(name), "new");
  }
  EXPECT_EQ(Contents("victim"), "precious");

  mkdir("folder", 0755);
  EXPECT_NE(files_.CreateReplace("folder").error, 0);
  EXPECT_EQ(files_.Remove("./tmp.001"), 0);
  EXPECT_EQ(files_.Remove("./tmp.001"), ENOENT);
}

TEST_F(RealFiles, FindFileIgnoresCaseButNotKind) {
  Put("tmp.001", "a");
  Put("Tmp.002", "b");
  Put("tmp.002", "c");
  mkdir("tmp.003", 0755);
  // With both Tmp.002 and tmp.002 present, the exact spelling wins. TMP.003 matches only a folder,
  // so it counts as not found. A leading "./" is kept in the answer.
  const struct {
    const char* name;
    std::optional<std::string> found;
  } kCases[] = {
      {"TMP.001", "tmp.001"},   {"./TMP.001", "./tmp.001"}, {"tmp.001", "tmp.001"},
      {"Tmp.002", "Tmp.002"},   {"tmp.002", "tmp.002"},     {"TMP.003", std::nullopt},
      {"TMP.004", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files_.FindFile(c.name), c.found);
  }
  EXPECT_EQ(files_.FindFile(folder_ + "/TMP.001"), folder_ + "/tmp.001");
}

TEST_F(RealFiles, OpenFilesReadSeekAndMeasure) {
  Put("data", "0123456789");
  OpenResult opened = files_.OpenRead("data");
  ASSERT_TRUE(opened.file);
  File& file = *opened.file;
  char buffer[16] = {};
  EXPECT_EQ(file.Seek(7).value, 7);
  // From offset 7 of ten bytes only three are left, so a short count is no error; the next read
  // gives 0 for the end.
  EXPECT_EQ(file.Read(buffer, sizeof buffer).value, 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(file.Read(buffer, sizeof buffer).value, 0);
  EXPECT_EQ(file.Position().value, 10);
  EXPECT_EQ(file.Size().value, 10);
  EXPECT_EQ(file.Write("x", 1).error, EBADF);
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(file.Close().error, EBADF);
  EXPECT_EQ(files_.OpenRead("missing").error, ENOENT);
}

// The whole integrity step on this machine's files: leftovers and a planted
// link are replaced, the images land byte for byte.
TEST_F(RealFiles, ExtractionWritesBothTemporaryFiles) {
  const std::string loader = fw::DeliveredLoader(5);
  const std::string flash = fw::DeliveredFlash(5);
  Put("kavro-upgrade",
      fw::AppendPackage(fw::DosProgram(), fw::kDeliveredDescription, loader, flash));
  Put("tmp.001", std::string(20000, 'L'));
  Put("victim", "precious");
  ASSERT_EQ(symlink("victim", "tmp.002"), 0);

  FakePlatform fake;
  Upgrade upgrade(Platform{fake.console, fake.exits, files_, fake.serial, fake.clock,
                           fake.transfers, "kavro-upgrade", ""});
  ReadPackageHeader(upgrade);
  ExtractImages(upgrade);
  EXPECT_EQ(Contents("tmp.001"), loader);
  EXPECT_EQ(Contents("tmp.002"), flash);
  EXPECT_EQ(Contents("victim"), "precious");
  EXPECT_EQ(fake.console.Row(2), "Processing byte 390870 OF 390870");
}

}  // namespace
}  // namespace kavro
