#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fakes/fake_platform.h"
#include "firmware_gen/firmware_gen.h"
#include "platform/files/file_system.h"
#include "platform/process/crash_cleanup.h"
#include "sequence/exit_routine.h"
#include "unpack/extract_images.h"
#include "unpack/read_package_header.h"

namespace kavro {
namespace {

namespace fw = firmware;

// Runs each test in a folder of its own as the current directory, where the
// temporary files of the upgrade go.
class RealFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    folder_ = testing::TempDir() + "/real-files-" + std::to_string(getpid());
    mkdir(folder_.c_str(), 0755);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(home_), 0);
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  static void Put(const std::string& name, const std::string& contents) {
    std::ofstream(name, std::ios::binary) << contents;
  }
  static std::string Contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  RealFileSystem files_;
  std::string folder_;
  char home_[PATH_MAX];
};

TEST_F(RealFiles, CreateNewNeverReplacesNorFollowsWhatHasTheName) {
  Put("victim", "precious");
  ASSERT_EQ(symlink("victim", "tmp.001"), 0);
  ASSERT_EQ(symlink("absent", "tmp.003"), 0);
  Put("tmp.002", std::string(5000, 'o'));
  mkdir("folder", 0755);
  for (const char* name : {"./tmp.001", "./tmp.002", "tmp.003", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_.CreateNew(name).error, EEXIST);
  }
  EXPECT_EQ(Contents("victim"), "precious");
  EXPECT_EQ(Contents("tmp.002"), std::string(5000, 'o'));
  EXPECT_NE(access("absent", F_OK), 0);

  OpenResult created = files_.CreateNew("./new");
  ASSERT_TRUE(created.file) << created.error;
  EXPECT_EQ(created.file->Write("new", 3).value, 3);
  EXPECT_TRUE(created.file->Close().ok());
  EXPECT_EQ(Contents("new"), "new");
  EXPECT_EQ(files_.Remove("./new"), 0);
  EXPECT_EQ(files_.Remove("./new"), ENOENT);
}

// A run's folder is its own: locked while the run lives, cleared by a later
// run only once that lock is free, and then only of the run's own files.
TEST_F(RealFiles, RunFoldersAreLockedAndLeftoversClearedOnlyWhenFree) {
  const std::vector<std::string> run_files = {"tmp.001", "tmp.002"};
  auto live = std::make_unique<RealFileSystem>();
  FolderResult made = live->MakeRunFolder("./kavro-upgrade.");
  ASSERT_EQ(made.error, 0);
  ASSERT_EQ(made.path.size(), std::string("./kavro-upgrade.XXXXXX").size());
  struct stat st;
  ASSERT_EQ(lstat(made.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Put(made.path + "/tmp.001", "loader");
  Put(made.path + "/tmp.002", "flash");

  // Look-alikes that no run made, and a dead run's folder with a stranger in it.
  for (const char* name : {"kavro-upgrade.ab", "kavro-upgrade.ab-def", "kavro-upgrade.abcdefg",
                           "kavro-upgrade.Stray1"}) {
    mkdir(name, 0700);
    Put(std::string(name) + "/tmp.001", "not a leftover");
  }
  Put("kavro-upgrade.Stray1/notes", "mine");

  EXPECT_TRUE(files_.RemoveLeftoverRunFolders("./kavro-upgrade.", run_files).empty());
  EXPECT_EQ(Contents(made.path + "/tmp.002"), "flash") << "a live run's folder was touched";

  live.reset();  // the run is gone without its clean-up, as after SIGKILL
  EXPECT_EQ(files_.RemoveLeftoverRunFolders("./kavro-upgrade.", run_files),
            std::vector<std::string>{made.path});
  EXPECT_NE(lstat(made.path.c_str(), &st), 0);
  for (const char* name : {"kavro-upgrade.ab", "kavro-upgrade.ab-def", "kavro-upgrade.abcdefg"}) {
    EXPECT_EQ(Contents(std::string(name) + "/tmp.001"), "not a leftover") << name;
  }
  EXPECT_EQ(Contents("kavro-upgrade.Stray1/notes"), "mine");
  ForgetForCrash(made.path);

  // The run's own end removes the folder and lets the lock go.
  made = files_.MakeRunFolder("./kavro-upgrade.");
  ASSERT_EQ(made.error, 0);
  EXPECT_EQ(files_.RemoveRunFolder(made.path), 0);
  EXPECT_NE(lstat(made.path.c_str(), &st), 0);
}

TEST_F(RealFiles, FindFileIgnoresCaseButNotKind) {
  Put("tmp.001", "a");
  Put("Tmp.002", "b");
  Put("tmp.002", "c");
  mkdir("tmp.003", 0755);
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

// The whole integrity step on this machine's files: the images land byte for
// byte in the run's own folder; the user's files of the same names and a
// planted link stay as they were, and the exit routine removes only what the
// run made.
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
  ASSERT_EQ(upgrade.LoaderTempFile, upgrade.RunFolder + "/tmp.001");
  ASSERT_EQ(upgrade.FlashTempFile, upgrade.RunFolder + "/tmp.002");
  EXPECT_EQ(upgrade.RunFolder.rfind("./kavro-upgrade.", 0), 0u);
  EXPECT_EQ(Contents(upgrade.LoaderTempFile), loader);
  EXPECT_EQ(Contents(upgrade.FlashTempFile), flash);
  EXPECT_EQ(fake.console.Row(2), "Processing byte 390870 OF 390870");

  RemoveTempFiles(upgrade);
  EXPECT_EQ(Contents("tmp.001"), std::string(20000, 'L'));
  EXPECT_EQ(Contents("victim"), "precious");
  struct stat st;
  EXPECT_EQ(lstat("tmp.002", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::error_code error;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kavro-upgrade", "tmp.001", "tmp.002", "victim"}));
}

}  // namespace
}  // namespace kavro
