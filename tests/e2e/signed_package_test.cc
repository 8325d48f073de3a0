// Signed firmware packages on the real programs: the maker signs a packed
// program with Debian's minisign, the installed (bare) kavro-upgrade reads it
// with --package and checks its signature against the machine's keys before
// any port is opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/minisign_keys.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char kComment[] = "KAVRO vimbra 560 Voice V1.20,";

// A maker's key, a machine that trusts it (the test build's trust root), and
// the packed program signed beside the installed program that reads it.
class SignedPackage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ready());
    fx_.AddModem(1);
    char pattern[] = "/tmp/kavro-signed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
    for (const char* folder : {"", "/etc", "/etc/kavro-upgrade", "/etc/kavro-upgrade/keys.d",
                               "/etc/kavro-upgrade/revoked.d"}) {
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
    }
    maker_ = MakeMinisignKey(dir_, "maker");
    other_ = MakeMinisignKey(dir_, "other");
    ASSERT_FALSE(other_.id.empty());
    InstallKey(maker_);
    package_ = dir_ + "/kavro-upgrade-560";
    ASSERT_TRUE(WriteFileBytes(package_, ReadFileBytes(fx_.program())));
    ASSERT_TRUE(MinisignSign(maker_, package_, kComment));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void InstallKey(const MinisignKey& key) {
    ASSERT_TRUE(WriteFileBytes(AdminKey(key), ReadFileBytes(key.public_file)));
  }
  std::string AdminKey(const MinisignKey& key) const {
    return root_ + "/etc/kavro-upgrade/keys.d/" + key.id + ".pub";
  }
  std::vector<std::string> Environment() const {
    return {"KAVRO_TEST_TRUST_ROOT=" + root_,
            "KAVRO_COM1=" + fx_.port(1),
            "KAVRO_COM2=none",
            "KAVRO_COM3=none",
            "KAVRO_COM4=none",
            "KAVRO_LOCK_DIR=" + fx_.lock_dir()};
  }
  // The installed program, told to take its package from |package|.
  int Run(std::vector<std::string> arguments, std::string* output,
          const std::string& package = "") {
    std::vector<std::string> argv = {UpgradeProgram(), "--package",
                                     package.empty() ? package_ : package};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, output, fx_.work_dir(), Environment());
  }

  UpgradeFixture fx_;
  std::string dir_, root_, package_;
  MinisignKey maker_, other_;
};

TEST_F(SignedPackage, VerifiesInItsInfoItsCheckAndAWholeUpgrade) {
  std::string info;
  EXPECT_EQ(Run({"--package-info"}, &info), 0) << info;
  EXPECT_THAT(info, HasSubstr("  Key id:       " + maker_.id + "\n"));
  EXPECT_THAT(info, HasSubstr("  Comment:      \"" + std::string(kComment) + "\"\n"));
  EXPECT_THAT(info, HasSubstr("  Verified:     yes, by the trusted key " + AdminKey(maker_)));
  EXPECT_THAT(info, HasSubstr("Verdict:        sound, signed by " + maker_.id + "\n"));

  // The legacy form, which signs the file itself, verifies too.
  ASSERT_TRUE(MinisignSign(maker_, package_, kComment, true));
  EXPECT_EQ(Run({"--package-info"}, &info), 0) << info;
  EXPECT_THAT(info, HasSubstr("Verdict:        sound, signed by " + maker_.id + "\n"));
  ASSERT_TRUE(MinisignSign(maker_, package_, kComment));

  // A check: the report tells the signature.
  std::string check;
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", UpgradeProgram(),
                        "--package", package_, "--check", "--json"},
                       &check, fx_.work_dir(), Environment()),
            0)
      << check;
  json report = json::parse(check, nullptr, false);
  ASSERT_TRUE(report.is_object()) << check;
  EXPECT_EQ(report["signature"]["key_id"], maker_.id);
  EXPECT_EQ(report["signature"]["trusted_comment"], kComment);
  EXPECT_EQ(report["signature"]["verified"], true);
  EXPECT_EQ(report["package"]["description"], kComment);

  // The whole upgrade, from the installed program.
  RunOptions options;
  options.program = UpgradeProgram();
  options.arguments = {"--yes", "--package", package_};
  options.environment = {"KAVRO_TEST_TRUST_ROOT=" + root_};
  options.capture_standard_output = true;
  fx_.Start(options);
  ASSERT_EQ(fx_.WaitExit(std::chrono::seconds(60)), 0) << fx_.session().StandardError();
  EXPECT_THAT(fx_.session().StandardError(), Not(HasSubstr("unsigned")));
  EXPECT_EQ(fx_.ReceivedLoader(1), fx_.loader());
  EXPECT_EQ(fx_.ReceivedFlash(1), fx_.flash());

  // A packed program run itself checks the signature beside its own file.
  std::string own;
  ASSERT_TRUE(MinisignSign(maker_, fx_.program(), kComment));
  EXPECT_EQ(RunProgram({fx_.program(), "--package-info"}, &own, fx_.work_dir(), Environment()), 0);
  EXPECT_THAT(own, HasSubstr("Verdict:        sound, signed by " + maker_.id + "\n"));
}

// kavro-upgrade as this build makes it, the file that cmake --install
// installs: a variable that moved its trust folders would let whoever sets
// its environment choose the keys (and drop the policy).
TEST_F(SignedPackage, TheProgramItselfTrustsOnlyTheMachinesFolders) {
  const std::string program = BuiltProgram("kavro-upgrade");
  std::string info;
  EXPECT_EQ(RunProgram({program, "--package", package_, "--package-info"}, &info, fx_.work_dir(),
                       Environment()),
            110)
      << info;
  EXPECT_THAT(info, HasSubstr("no trusted key has this id"));
  EXPECT_THAT(info, Not(HasSubstr("signed by")));
  EXPECT_EQ(ReadFileBytes(program).find("KAVRO_TEST_TRUST_ROOT"), std::string::npos)
      << program << " holds the name KAVRO_TEST_TRUST_ROOT";
}

TEST_F(SignedPackage, EachWayToFailEndsBeforeAnyPortIsOpened) {
  const std::string signature = package_ + ".minisig";
  const std::string good_signature = ReadFileBytes(signature);
  const std::string good_package = ReadFileBytes(package_);
  const size_t image_end = good_package.size() - fx_.loader().size() - fx_.flash().size() - 48;
  auto change_byte = [&](size_t at) {
    return [&, at] {
      std::string bytes = good_package;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
      ASSERT_TRUE(WriteFileBytes(package_, bytes));
    };
  };
  auto signature_text = [&](std::string text) {
    return [&, text] { ASSERT_TRUE(WriteFileBytes(signature, text)); };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> arguments;
    int status;
    std::string told;
  } cases[] = {
      {"a byte of the code",
       change_byte(1000),
       {"--yes"},
       110,
       "(key " + maker_.id + ") does not verify: the file does not match its signature"},
      {"a byte of the package header",
       change_byte(image_end + 7),
       {"--yes"},
       110,
       "the file does not match its signature"},
      {"a byte of the appended tail",
       change_byte(good_package.size() - 3),
       {"--check"},
       110,
       "the file does not match its signature"},
      {"a changed trusted comment",
       signature_text(
           std::string(good_signature).replace(good_signature.find("V1.20"), 5, "V1.30")),
       {"--yes"},
       110,
       "the trusted comment does not match its signature"},
      {"another key",
       [&] { ASSERT_TRUE(MinisignSign(other_, package_, kComment)); },
       {"--yes"},
       110,
       "(key " + other_.id + ") does not verify: no trusted key has this id"},
      {"a revoked key",
       [&] {
         ASSERT_TRUE(WriteFileBytes(root_ + "/etc/kavro-upgrade/revoked.d/" + maker_.printed_id,
                                    "its secret key leaked\n"));
       },
       {"--yes"},
       110,
       "the key is revoked"},
      {"a key file others can write",
       [&] { ASSERT_EQ(chmod(AdminKey(maker_).c_str(), 0646), 0); },
       {"--yes"},
       110,
       "may be written by every user"},
      {"an empty signature file",
       signature_text(""),
       {"--yes"},
       110,
       "it is no minisign signature: empty"},
      {"a cut signature file",
       signature_text(good_signature.substr(0, good_signature.size() / 2)),
       {"--yes"},
       110,
       "cut short after 2 of its 4 lines"},
      {"a garbage signature file",
       signature_text(good_package.substr(0, 300)),
       {"--yes"},
       110,
       "it is no minisign signature: not text"},
      {"a FIFO as the signature file",
       [&] { ASSERT_EQ(mkfifo(signature.c_str(), 0644), 0); },
       {"--yes"},
       110,
       "is a FIFO, not a regular file"},
      {"no signature, and --require-signature",
       [&] {},
       {"--yes", "--require-signature"},
       111,
       "is unsigned (no " + signature + "), and --require-signature requires a signature"},
      {"no signature, and the machine's policy",
       [&] {
         ASSERT_TRUE(WriteFileBytes(root_ + "/etc/kavro-upgrade/policy", "require-signature\n"));
       },
       {"--yes"},
       111,
       "and the machine's policy requires a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(package_, good_package));
    unlink(signature.c_str());
    unlink((root_ + "/etc/kavro-upgrade/policy").c_str());
    std::system(("rm -f '" + root_ + "/etc/kavro-upgrade/revoked.d/'*").c_str());
    ASSERT_EQ(chmod(AdminKey(maker_).c_str(), 0644), 0);
    if (c.status != 111) {
      ASSERT_TRUE(WriteFileBytes(signature, good_signature));
    }
    if (std::string(c.name).find("FIFO") != std::string::npos) unlink(signature.c_str());
    c.change();
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.status) << output;
    EXPECT_THAT(output, HasSubstr(c.told));
    EXPECT_FALSE(fx_.Opened(1)) << output;
    EXPECT_THAT(fx_.WorkFiles(), ::testing::IsEmpty());
  }
}

// The report describes the bytes that were verified and flashed, not
// whatever stands at the package's path when the run ends.
TEST_F(SignedPackage, TheReportTellsThePackageTheRunReadNotTheFileSwappedSince) {
  RunOptions options;
  options.program = UpgradeProgram();
  options.arguments = {"--yes", "--json", "--package", package_};
  options.environment = {"KAVRO_TEST_TRUST_ROOT=" + root_};
  options.capture_standard_output = true;
  fx_.Start(options);
  TerminalSession& run = fx_.session();
  ASSERT_TRUE(run.WaitFor(
      [&] { return run.StandardError().find("Uploading flash loader") != std::string::npos; },
      std::chrono::seconds(30)))
      << run.StandardError();
  const std::string swapped = package_ + ".new";
  ASSERT_TRUE(WriteFileBytes(swapped, ReadFileBytes(BuiltProgram("kavro-upgrade"))));
  ASSERT_EQ(rename(swapped.c_str(), package_.c_str()), 0);
  ASSERT_EQ(fx_.WaitExit(std::chrono::seconds(60)), 0) << run.StandardError();
  json report = json::parse(run.StandardOutput(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.StandardOutput();
  EXPECT_EQ(report["package"]["description"], kComment);
  EXPECT_EQ(report["package"]["sound"], true);
  EXPECT_EQ(report["signature"]["verified"], true);
  EXPECT_EQ(fx_.ReceivedFlash(1), fx_.flash());
}

TEST_F(SignedPackage, AnUnsignedPackageRunsAsBeforeAndSaysSo) {
  unlink((package_ + ".minisig").c_str());
  std::string output;
  EXPECT_EQ(Run({"--check"}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("Verdict:        sound, unsigned\n"));
  EXPECT_THAT(output, HasSubstr("kavro-upgrade: note: " + package_ + " is unsigned (no " +
                                package_ + ".minisig)\n"));
}

TEST_F(SignedPackage, AFileThatIsNoPackedProgramEndsWithWhatItIs) {
  const std::string folder = dir_ + "/folder";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string file;
    int status;
    std::string told;
  } cases[] = {
      {UpgradeProgram(), 100, "no firmware package is appended"},
      {folder, 101, folder + " is a folder, not a regular file"},
      {fifo, 101, fifo + " is a FIFO, not a regular file"},
      {"/dev/null", 101, "/dev/null is a character device, not a regular file"},
      {dir_ + "/missing", 101, "No such file or directory"},
  };
  for (const auto& c : cases) {
    for (const char* job : {"--yes", "--package-info"}) {
      SCOPED_TRACE(c.file + " " + job);
      std::string output;
      EXPECT_EQ(Run({job}, &output, c.file), c.status) << output;
      EXPECT_THAT(output, HasSubstr(c.told));
    }
  }
  EXPECT_FALSE(fx_.Opened(1));
}

}  // namespace
}  // namespace kavro
