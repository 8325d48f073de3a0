/*
 * Packs a loader and a flash text behind a program's executable image and checks the output file,
 * the refusals and what is left in the folder. The fixture writes good inputs to a folder of its
 * own, and Request names them together with an output that does not exist yet. Tests spoil one
 * part of that request or of the files, call Pack, and read the returned text: empty means
 * success, anything else is the reason for refusal. The last test runs the built kavro-pack
 * program instead and reads its result with ReadPackageHeader.
 */
#include "package/write/pack.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "support/upgrade_fixture.h"
#include "unpack/read_package_header.h"

namespace kavro {
namespace {

namespace fw = firmware;

// A file that cannot be opened gives an empty string, so a missing output shows up as a difference
// in contents.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Packing : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time out of each other's
    // folder.
    folder_ = testing::TempDir() + "/pack-" + std::to_string(getpid());
    mkdir(folder_.c_str(), 0755);
    // Tests rebuild the expected contents from the same arguments, 4, 9 and (80, 90), so a change
    // here has to be made there as well.
    Put("loader.s", fw::SmallLoader(4));
    Put("flash.s", fw::SmallFlash(9));
    Put("program", fw::DosProgram(80, 90));
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  // Replaces a file that exists already. The temporary stream is closed at the end of its
  // statement, so the contents are on file before the path is returned.
  std::string Put(const std::string& name, const std::string& contents) {
    std::ofstream(Path(name), std::ios::binary) << contents;
    return Path(name);
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // The values go by position: description, loader, flash, output, program.
  PackRequest Request() const {
    return {fw::kDeliveredDescription, Path("loader.s"), Path("flash.s"), Path("out"),
            Path("program")};
  }

  // Lists the names in the top folder only, "." and ".." included. Comparing two such sets shows a
  // temporary file left behind, whatever order readdir gives.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* dir = opendir(folder_.c_str());
    while (struct dirent* entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
    return names;
  }

  // Gives the exit status, or -1 if the command did not exit normally. The command passes through
  // a shell, so paths in it need quotes.
  static int Run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
};

TEST_F(Packing, AppendsThePackageBehindTheImage) {
  ASSERT_EQ(Pack(Request()), "");
  EXPECT_EQ(ReadWhole(Path("out")),
            fw::AppendPackage(fw::DosProgram(80, 90), fw::kDeliveredDescription, fw::SmallLoader(4),
                              fw::SmallFlash(9)));
  struct stat st;
  ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
  // The output is a program to be run, so its owner must have execute permission.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Packing again over the old output replaces it, through a renamed file.
  Put("flash.s", fw::SmallFlash(2));
  ASSERT_EQ(Pack(Request()), "");
  // The image is 89 * 512 + 80 = 45648 bytes long and the package header takes 48. The exact size
  // also shows that nothing of the first, different output remains.
  EXPECT_EQ(ReadWhole(Path("out")).size(),
            45648 + 48 + fw::SmallLoader(4).size() + fw::SmallFlash(2).size());
  EXPECT_EQ(Entries(), (std::set<std::string>{".", "..", "loader.s", "flash.s", "program", "out"}));
}

TEST_F(Packing, RefusesAndWritesNothing) {
  const std::string full = std::string(35, 'M') + " V1.2,";  // 41 characters
  // |change| spoils one thing in a request that is otherwise good, and |says| is a part of the
  // refusal that tells this reason from the others.
  const struct {
    const char* name;
    std::function<void(PackRequest&)> change;
    const char* says;
  } kCases[] = {
      {"description of 40 characters", [&](PackRequest& r) { r.description = full.substr(1); },
       "39"},
      {"description without a version",
       [](PackRequest& r) { r.description = "KAVRO vimbra 560 Voice,"; }, "cannot be cut"},
      {"description with the comma before the point",
       [](PackRequest& r) { r.description = "KAVRO, vimbra 560 Voice V1.20"; }, "cannot be cut"},
      // Texts the cut takes apart wrongly: no " V", two digits before the
      // point, none after it.
      {"description without the V",
       [](PackRequest& r) { r.description = "KAVRO vimbra 560 Voice 1.20,"; }, "cannot be cut"},
      {"description with two digits before the point",
       [](PackRequest& r) { r.description = "KAVRO vimbra 560 Voice V12.0,"; }, "cannot be cut"},
      {"description without digits after the point",
       [](PackRequest& r) { r.description = "KAVRO vimbra 560 Voice V1.,"; }, "cannot be cut"},
      {"output that is the loader", [](PackRequest& r) { r.output = r.loader; }, "same file"},
      {"output that is the program", [](PackRequest& r) { r.output = r.program; }, "same file"},
      {"output that is the flash code under another name",
       [&](PackRequest& r) {
         // A hard link has another name but is the same file, so comparing paths would not find
         // it; writing the output would destroy the input.
         ASSERT_EQ(link(r.flash.c_str(), Path("flash-link").c_str()), 0);
         r.output = Path("flash-link");
       },
       "is the same file as the flash code"},
      {"output that is a link to the loader",
       [&](PackRequest& r) {
         // The target is relative to the folder of the link, not to the working directory.
         ASSERT_EQ(symlink("loader.s", Path("loader-link").c_str()), 0);
         r.output = Path("loader-link");
       },
       "is the same file as the flash loader"},
      {"description with a control character",
       [](PackRequest& r) { r.description = "KAVRO\x1b[2J V1.20,"; }, "printable"},
      {"loader of 10001 bytes",
       [&](PackRequest& r) { r.loader = Put("big.s", fw::FlashOfSize(10001)); }, "10000"},
      {"loader that is no S-record text",
       [&](PackRequest& r) { r.loader = Put("text.s", "hello\r\n"); },
       "not S-record text: line 1, record 1, at byte 0: "},
      {"flash with a wrong checksum",
       [&](PackRequest& r) {
         std::string flash = fw::SmallFlash(9);
         // Swapping '0' for '1', and anything else for '0', changes the digit whatever it was, so
         // the checksum can no longer fit.
         flash[20] = flash[20] == '0' ? '1' : '0';
         r.flash = Put("bad.s", flash);
       },
       "record 1, at byte 0: a wrong checksum"},
      {"empty flash", [&](PackRequest& r) { r.flash = Put("empty.s", ""); }, "closing"},
      {"missing loader", [&](PackRequest& r) { r.loader = Path("none.s"); }, "No such file"},
      {"program packed before",
       [&](PackRequest& r) {
         // Here the bytes behind the image are a whole package, so packing twice must be refused
         // rather than add a second one.
         r.program = Put("packed", fw::AppendPackage(fw::DosProgram(80, 90), "X V1.0,",
                                                     fw::SmallLoader(1), fw::SmallFlash(1)));
       },
       "behind its executable image"},
      {"program with one byte behind its image",
       [&](PackRequest& r) { r.program = Put("longer", fw::DosProgram(80, 90) + "x"); },
       "behind its executable image"},
      {"program shorter than its header says",
       [&](PackRequest& r) { r.program = Put("short", fw::DosProgram(80, 90).substr(0, 1000)); },
       "shorter than its executable header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PackRequest request = Request();
    c.change(request);
    // Taken after |change|, which may itself add files or links; only what Pack adds counts as
    // written.
    std::set<std::string> before = Entries();
    std::string error = Pack(request);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(Entries(), before) << "something was written";
    // The names alone would not show an input overwritten in place, so the contents are compared
    // too.
    EXPECT_EQ(ReadWhole(Path("loader.s")), fw::SmallLoader(4));
    EXPECT_EQ(ReadWhole(Path("flash.s")), fw::SmallFlash(9));
    EXPECT_EQ(ReadWhole(Path("program")), fw::DosProgram(80, 90));
    // Each case must start without the links of an earlier one. For cases that made none, unlink
    // fails and that is ignored.
    unlink(Path("flash-link").c_str());
    unlink(Path("loader-link").c_str());
  }
}

// Whatever holds the output's name and is not a regular file stays as it is:
// the rename would have put a regular file in place of a device node, a FIFO
// or a socket. A link to a regular file is followed and itself kept.
TEST_F(Packing, ReplacesOnlyARegularFile) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
    const char* says;
  } kCases[] = {
      {"a character device (the full device's numbers)",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0; },
       "is a character device"},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, "is a FIFO"},
      {"a socket",
       [](const std::string& p) {
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         // sun_path has a fixed size, and a longer path would run past its end in the strcpy
         // below. Returning false skips the case.
         if (p.size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, p.c_str());
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         // bind creates the socket's file, which stays in the folder after the descriptor is
         // closed.
         bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         return made;
       },
       "is a socket"},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, "is a folder"},
      {"a link to a FIFO",
       [&](const std::string& p) {
         // The link's target is a second file, "fifo", which the clean-up at the end of the loop
         // removes as well.
         return mkfifo(Path("fifo").c_str(), 0600) == 0 && symlink("fifo", p.c_str()) == 0;
       },
       "is a symbolic link to a FIFO"},
      {"a link to nothing", [](const std::string& p) { return symlink("gone", p.c_str()) == 0; },
       "a symbolic link to nothing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PackRequest request = Request();
    if (!c.make(request.output)) {
      // Root is able to make the device node, so a failure there is an error. Other cases that
      // cannot be made here are passed over.
      EXPECT_FALSE(root && std::string(c.name).find("device") != std::string::npos);
      continue;  // a device node needs root
    }
    struct stat before;
    // lstat looks at the entry itself. stat would follow a link, and would fail on the link to
    // nothing.
    ASSERT_EQ(lstat(request.output.c_str(), &before), 0);
    std::set<std::string> entries = Entries();
    std::string error = Pack(request);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    struct stat after;
    ASSERT_EQ(lstat(request.output.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A rename over the entry would leave another inode under the same name, even if the mode were
    // alike.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(Entries(), entries) << "something was written";
    // Every case uses the same output name, so it must be free again before the next one; -r is
    // for the folder case.
    std::system(("rm -rf '" + request.output + "' '" + Path("fifo") + "'").c_str());
  }

  // A link to a regular file in another folder: the file there is replaced,
  // the link stays a link, and no temporary file is left beside either.
  mkdir(Path("elsewhere").c_str(), 0755);
  Put("elsewhere/program.old", "old");
  // From here on the output is a name in one folder and its file is in another, so the new
  // contents must go to where the link points.
  ASSERT_EQ(symlink("elsewhere/program.old", Path("out").c_str()), 0);
  ASSERT_EQ(Pack(Request()), "");
  struct stat link_st;
  ASSERT_EQ(lstat(Path("out").c_str(), &link_st), 0);
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  EXPECT_EQ(ReadWhole(Path("elsewhere/program.old")),
            fw::AppendPackage(fw::DosProgram(80, 90), fw::kDeliveredDescription, fw::SmallLoader(4),
                              fw::SmallFlash(9)));
  EXPECT_EQ(Entries(), (std::set<std::string>{".", "..", "loader.s", "flash.s", "program", "out",
                                              "elsewhere"}));
}

// Stored firmware files: lower-case hex, LF or CR alone, blank lines,
// trailing blanks, a closing Ctrl-Z. Each is packed as it is, byte for byte.
TEST_F(Packing, TakesTheTextOfStoredFirmwareFilesAsItIs) {
  // Each form departs from the plain text in one or two ways, and the last one combines several.
  // Fields not named keep their defaults.
  const StoredForm kForms[] = {
      {.lower_case = true},
      {.line_end = "\n"},
      {.line_end = "\r"},
      {.trailing_blanks = true, .blank_lines = true},
      {.end_of_file = true},
      {.lower_case = true,
       .line_end = "\n",
       .trailing_blanks = true,
       .blank_lines = true,
       .end_of_file = true},
  };
  for (const StoredForm& form : kForms) {
    // The expected output is built from the altered texts, so a packer that tidied up line ends or
    // letter case would fail.
    const std::string loader = StoredText(fw::SmallLoader(4), form);
    const std::string flash = StoredText(fw::SmallFlash(30), form);
    SCOPED_TRACE(flash.substr(0, 60));
    Put("loader.s", loader);
    Put("flash.s", flash);
    ASSERT_EQ(Pack(Request()), "");
    EXPECT_EQ(ReadWhole(Path("out")),
              fw::AppendPackage(fw::DosProgram(80, 90), fw::kDeliveredDescription, loader, flash));
  }
  // Still every checksum: one wrong digit in lower case is refused.
  std::string bad = StoredText(fw::SmallFlash(30), {.lower_case = true, .line_end = "\n"});
  // The first newline ends record 1. Behind it come S, the type and two count digits, so + 5 is
  // the first address digit. Changing that one leaves type and count intact, and only the checksum
  // is wrong.
  const size_t digit = bad.find_first_of("0123456789abcdef", bad.find('\n') + 5);
  bad[digit] = bad[digit] == '0' ? '1' : '0';
  Put("flash.s", bad);
  EXPECT_NE(Pack(Request()).find("record 2, at byte"), std::string::npos);
}

// The real utility, packed by the program, gives its package back.
TEST_F(Packing, TheProgramPacksTheElfUtility) {
  const std::string bin = KAVRO_BIN_DIR;
  // The single quotes keep the description, which contains blanks, one argument when the shell
  // splits the command.
  const std::string options = " --description '" + std::string(fw::kDeliveredDescription) +
                              "' --loader '" + Path("loader.s") + "' --flash '" + Path("flash.s") +
                              "' --output '" + Path("kavro-upgrade") + "' ";
  ASSERT_EQ(Run(bin + "/kavro-pack" + options + "'" + bin + "/kavro-upgrade'"), 0);
  const std::string bare = ReadWhole(bin + "/kavro-upgrade");
  const std::string packed = ReadWhole(Path("kavro-upgrade"));
  // Packing must only append: the program's own bytes stay the same from the first to the last.
  EXPECT_EQ(packed.substr(0, bare.size()), bare);
  EXPECT_EQ(access(Path("kavro-upgrade").c_str(), X_OK), 0);

  FakePlatform fake;
  RealFileSystem files;
  Upgrade upgrade;
  upgrade.PackagePath = Path("kavro-upgrade");
  ReadPackageHeader(files, fake.exits, upgrade);
  // The loader starts behind the bare program and the 48-byte header, so a bare size of 100000
  // would give offset 100048.
  EXPECT_EQ(upgrade.Package.LoaderOffset, static_cast<int32_t>(bare.size() + 48));
  EXPECT_EQ(upgrade.Package.LoaderSize, static_cast<int32_t>(fw::SmallLoader(4).size()));
  EXPECT_EQ(upgrade.Package.FlashSize, static_cast<int32_t>(fw::SmallFlash(9).size()));

  // The program's debug information alone has the program's segments but
  // none of their code: packed, it could not run.
  if (access((bin + "/kavro-upgrade.debug").c_str(), R_OK) == 0) {
    std::string said;
    // RunProgram takes the arguments as a list, without shell quoting, and gives back what the
    // program printed.
    EXPECT_EQ(RunProgram({bin + "/kavro-pack", "--description", fw::kDeliveredDescription,
                          "--loader", Path("loader.s"), "--flash", Path("flash.s"), "--output",
                          Path("from-debug"), bin + "/kavro-upgrade.debug"},
                         &said),
              1);
    EXPECT_NE(said.find("carries no code in the file"), std::string::npos) << said;
    EXPECT_NE(access(Path("from-debug").c_str(), F_OK), 0);
  }
  // A packed program cannot be packed again; a bad command line is no refusal.
  EXPECT_EQ(Run(bin + "/kavro-pack" + options + "'" + Path("kavro-upgrade") + "'"), 1);
  // An output that is no regular file: status 1 and one line that says so.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string said;
  EXPECT_EQ(RunProgram({bin + "/kavro-pack", "--description", fw::kDeliveredDescription, "--loader",
                        Path("loader.s"), "--flash", Path("flash.s"), "--output", Path("fifo"),
                        bin + "/kavro-upgrade"},
                       &said),
            1);
  // Comparing the whole text shows that this one line is all that was printed.
  EXPECT_EQ(said, "kavro-pack: the output " + Path("fifo") +
                      " is a FIFO; give a regular file or a new name; nothing written\n");
  // Status 2 stands for a command line that cannot be used, 1 for a refusal to pack, and 0 for
  // success, which includes --help.
  EXPECT_EQ(Run(bin + "/kavro-pack --loader x"), 2);
  EXPECT_EQ(Run(bin + "/kavro-pack --help"), 0);
}

}  // namespace
}  // namespace kavro
