#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "platform/files/file_system.h"
#include "platform/process/crash_cleanup.h"
#include "sequence/exit_routine.h"
#include "unpack/extract_images.h"
#include "unpack/read_package_header.h"
#include "unpack/run_folder.h"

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
    EXPECT_EQ(files_.CreateNew(name).failure().error, EEXIST);
  }
  EXPECT_EQ(Contents("victim"), "precious");
  EXPECT_EQ(Contents("tmp.002"), std::string(5000, 'o'));
  EXPECT_NE(access("absent", F_OK), 0);

  OpenedFile created = files_.CreateNew("./new");
  ASSERT_TRUE(created) << created.failure().What();
  EXPECT_TRUE((*created)->Write("new", 3).ok());
  EXPECT_TRUE((*created)->Close().ok());
  EXPECT_EQ(Contents("new"), "new");
  EXPECT_EQ(files_.Remove("./new"), 0);
  EXPECT_EQ(files_.Remove("./new"), ENOENT);
}

// Another run in a process of its own: it makes its folder and holds it until
// it is killed, which leaves the folder behind.
class OtherRun {
 public:
  OtherRun() {
    int path_pipe[2];
    int hold_pipe[2];
    if (pipe(path_pipe) != 0 || pipe(hold_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(path_pipe[0]);
      close(hold_pipe[1]);
      RealFileSystem files;
      RunFolder folder(files);
      Result<std::string> made = folder.Make("./kavro-upgrade.");
      const std::string line = (made ? *made : std::string()) + "\n";
      if (write(path_pipe[1], line.data(), line.size()) < 0) _exit(1);
      char byte;
      while (read(hold_pipe[0], &byte, 1) > 0) {
      }
      _exit(0);  // killed: no clean-up runs
    }
    close(path_pipe[1]);
    close(hold_pipe[0]);
    hold_ = hold_pipe[1];
    char c;
    while (read(path_pipe[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(path_pipe[0]);
  }
  ~OtherRun() { Kill(); }

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  void Kill() {
    if (hold_ < 0) return;
    close(hold_);
    hold_ = -1;
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string path_;
};

// A run's folder is its own: locked and marked while the run lives, removed
// by a later run only when it is plainly a dead run's, and otherwise left
// whole with the reason.
TEST_F(RealFiles, LeftoverSweepRemovesOnlyADeadRunsOwnFolder) {
  const std::vector<std::string> run_files = {"tmp.001", "tmp.002"};
  auto live = std::make_unique<OtherRun>();
  const std::string made = live->path();
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(made.size(), std::string("./kavro-upgrade.XXXXXX").size());
  struct stat st;
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string mark = Contents(made + "/" + kRunMarkName);
  EXPECT_EQ(mark.rfind("run folder of process " + std::to_string(live->pid()) + ", made at ", 0),
            0u)
      << mark;
  Put(made + "/tmp.001", "loader");
  Put(made + "/tmp.002", "flash");

  // Dead runs' folders (made, then their process gone without its clean-up).
  auto dead_run_folder = [&](const std::string& extra, bool linked_flash) {
    OtherRun run;
    const std::string folder = run.path();
    EXPECT_FALSE(folder.empty());
    run.Kill();
    Put(folder + "/tmp.001", "a dead run's loader");
    if (linked_flash) {
      EXPECT_EQ(symlink("../notes.txt", (folder + "/tmp.002").c_str()), 0);
    } else {
      Put(folder + "/tmp.002", "a dead run's flash");
    }
    if (!extra.empty()) Put(folder + "/" + extra, "mine");
    return folder;
  };
  auto user_folder = [&](const std::string& name, mode_t mode, const std::string& mark_text) {
    mkdir(name.c_str(), 0700);
    Put(name + "/tmp.001", "the user's");
    Put(name + "/tmp.002", "the user's");
    if (!mark_text.empty()) Put(name + "/" + kRunMarkName, mark_text);
    chmod(name.c_str(), mode);
    return "./" + name;
  };
  Put("notes.txt", "notes");
  const std::string dead = dead_run_folder("", false);
  const struct {
    std::string path;
    const char* why;
  } kStays[] = {
      {made, "a run that is still going holds it"},
      {user_folder("kavro-upgrade.backup", 0755, ""), "its mode is 0755"},
      {user_folder("kavro-upgrade.ABCDEF", 0755, ""), "its mode is 0755"},
      {user_folder("kavro-upgrade.Mine00", 0700, ""), "no mark of a run"},
      {user_folder("kavro-upgrade.Mine01", 0700, "run folder of process me\n"), "no mark of a run"},
      {dead_run_folder("notes.txt", false), "it holds notes.txt, which no run makes"},
      {dead_run_folder("", true), "it holds tmp.002, which no run makes"},
  };
  mkdir("kavro-upgrade.abcdefg", 0700);  // not of the form: passed over without a word
  Put("kavro-upgrade.abcdefg/tmp.001", "not a run's");

  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) before[entry.path().string()] = Contents(entry.path().string());
  }
  const FolderSweep sweep = RemoveLeftoverRunFolders(files_, "./kavro-upgrade.", run_files);
  EXPECT_EQ(sweep.removed, std::vector<std::string>{dead});
  EXPECT_NE(lstat(dead.c_str(), &st), 0);
  ASSERT_EQ(sweep.left.size(), std::size(kStays));
  for (const auto& stays : kStays) {
    SCOPED_TRACE(stays.path);
    auto left = std::find_if(sweep.left.begin(), sweep.left.end(),
                             [&](const FolderSweep::Left& l) { return l.path == stays.path; });
    ASSERT_NE(left, sweep.left.end());
    EXPECT_NE(left->why.find(stays.why), std::string::npos) << left->why;
  }
  // Nothing was deleted or changed in any folder that stayed.
  for (const auto& [path, contents] : before) {
    if (path.rfind(dead.substr(2), 2) == 2) continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(Contents(path), contents);
  }

  // Once its run is gone without a clean-up, the live run's folder goes too.
  live.reset();
  EXPECT_EQ(RemoveLeftoverRunFolders(files_, "./kavro-upgrade.", run_files).removed,
            std::vector<std::string>{made});

  // The run's own end removes the folder with its mark and lets the lock go;
  // its own folder is no leftover to its own sweep.
  RunFolder own(files_);
  Result<std::string> own_made = own.Make("./kavro-upgrade.");
  ASSERT_TRUE(own_made) << own_made.failure().What();
  EXPECT_EQ(own.Make("./kavro-upgrade.").failure().error, EEXIST);
  const FolderSweep own_sweep =
      RemoveLeftoverRunFolders(files_, "./kavro-upgrade.", run_files, own.path());
  EXPECT_TRUE(own_sweep.removed.empty());
  for (const FolderSweep::Left& left : own_sweep.left) EXPECT_NE(left.path, own.path());
  EXPECT_EQ(own.Remove(), 0);
  EXPECT_TRUE(own.path().empty());
  EXPECT_NE(lstat(own_made->c_str(), &st), 0);
}

// Runs that start together in one folder each sweep while the others make
// their folders: none loses its folder or fails to make one.
TEST_F(RealFiles, RunsStartingTogetherNeverSweepEachOther) {
  constexpr int kRuns = 8;
  constexpr int kRounds = 60;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        RealFileSystem files;
        FolderSweep sweep = RemoveLeftoverRunFolders(files, "./kavro-upgrade.", {"tmp.001"});
        if (!sweep.removed.empty()) _exit(10);  // every folder here is a live run's
        RunFolder folder(files);
        Result<std::string> made = folder.Make("./kavro-upgrade.");
        if (!made) _exit(11);
        int fd = open((*made + "/tmp.001").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) _exit(12);  // the folder vanished under the run
        close(fd);
        if (unlink((*made + "/tmp.001").c_str()) != 0) _exit(13);
        if (folder.Remove() != 0) _exit(14);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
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
      {"TMP.001", "tmp.001"},    {"./TMP.001", "./tmp.001"}, {"tmp.001", "tmp.001"},
      {"Tmp.002", "Tmp.002"},    {"tmp.002", "tmp.002"},     {"TMP.003", std::nullopt},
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
  OpenedFile opened = files_.OpenRead("data");
  ASSERT_TRUE(opened);
  File& file = **opened;
  char buffer[16] = {};
  EXPECT_EQ(file.Seek(7).value(), 7);
  EXPECT_EQ(file.Read(buffer, sizeof buffer).value(), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(file.Read(buffer, sizeof buffer).value(), 0);
  EXPECT_EQ(file.Position().value(), 10);
  EXPECT_EQ(file.Size().value(), 10);
  // A file opened for reading refuses a write; a second close names its call.
  EXPECT_EQ(file.Write("x", 1).failure().error, EBADF);
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(file.Close().failure().What(), "close: " + ErrorText(EBADF));
  EXPECT_EQ(files_.OpenRead("missing").failure().error, ENOENT);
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
  Upgrade upgrade;
  upgrade.PackagePath = "kavro-upgrade";
  ReadPackageHeader(files_, fake.exits, upgrade);
  ExtractedImages images(files_);
  ExtractImages(fake.console, fake.exits, upgrade, images);
  const std::string& folder = images.folder.path();
  ASSERT_EQ(images.loader_path, folder + "/tmp.001");
  ASSERT_EQ(images.flash_path, folder + "/tmp.002");
  EXPECT_EQ(folder.rfind("./kavro-upgrade.", 0), 0u);
  EXPECT_EQ(Contents(images.loader_path), loader);
  EXPECT_EQ(Contents(images.flash_path), flash);
  EXPECT_EQ(fake.console.Row(2), "Processing byte 390870 OF 390870");

  images.Remove();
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
