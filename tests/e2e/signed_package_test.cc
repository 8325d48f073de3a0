// Signed firmware packages on the real programs: the maker signs a packed
// program with Debian's minisign, the installed (bare) kavro-upgrade reads it
// with --package and checks its signature against the machine's keys before
// any port is opened.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/minisign_keys.h"
#include "support/spawned.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// This text does two jobs. The tests sign with it as the trusted comment, and one also expects the
// package's own description to equal it. The case with a changed comment looks for "V1.20" in the
// signature file, and std::string::replace throws if find returns npos, so the version here and
// there must change together.
constexpr const char kComment[] = "KAVRO vimbra 560 Voice V1.20,";

// The public key file of |key| with the same id and one byte of the key
// itself changed: another key that claims the id.
std::string WithOtherKeyBytes(const MinisignKey& key) {
  const std::string text = ReadFileBytes(key.public_file);
  const size_t line = text.find('\n') + 1;
  const std::string encoded = text.substr(line, text.find('\n', line) - line);
  std::string bytes(encoded.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  EXPECT_EQ(size, 42);  // "Ed", the id, the key
  bytes[20] = static_cast<char>(bytes[20] ^ 0x01);
  std::string again(encoded.size() + 4, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), 42);
  again.resize(static_cast<size_t>(written));
  return text.substr(0, line) + again + "\n";
}

// A maker's key, a machine that trusts it (the test build's trust root), and
// the packed program signed beside the installed program that reads it.
class SignedPackage : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, but TearDown still runs. The modem
  // is added first because Environment() asks the fixture for port 1.
  void SetUp() override {
    ASSERT_TRUE(fx_.ready());
    fx_.AddModem(1);
    // mkdtemp writes the folder's final name over the six X's, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kavro-signed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
    // mkdir makes one level at a time, so parents stand before their children; the empty entry
    // makes the root itself.
    for (const char* folder : {"", "/etc", "/etc/kavro-upgrade", "/etc/kavro-upgrade/keys.d",
                               "/etc/kavro-upgrade/revoked.d"}) {
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
    }
    maker_ = MakeMinisignKey(dir_, "maker");
    // This key is never installed. A signature by it is well made, yet no trusted key has its id.
    other_ = MakeMinisignKey(dir_, "other");
    ASSERT_FALSE(other_.id.empty());
    InstallKey(maker_);
    package_ = dir_ + "/kavro-upgrade-560";
    // The tests damage this copy, so the fixture's own program keeps its bytes.
    ASSERT_TRUE(WriteFileBytes(package_, ReadFileBytes(fx_.program())));
    // Signing comes after the copy, because the signature covers the bytes that are in the file at
    // that moment.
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
  const std::string revoked = root_ + "/etc/kavro-upgrade/revoked.d/";
  auto revoke_as = [&](std::string name) {
    return [&, name] { ASSERT_TRUE(WriteFileBytes(revoked + name, "its secret key leaked\n")); };
  };
  auto policy = [&](std::string text) {
    return [&, text] { ASSERT_TRUE(WriteFileBytes(root_ + "/etc/kavro-upgrade/policy", text)); };
  };
  const std::string shipped = root_ + "/usr/share/kavro-upgrade/keys/";
  auto misnamed = [&](const std::string& name) {
    return "the revoked key file " + revoked + name + " is not named by a key id";
  };
  auto not_a_setting = [&](const std::string& line) {
    return "the policy " + root_ + "/etc/kavro-upgrade/policy, line 1: \"" + line +
           "\" is no setting";
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> arguments;
    int status;
    std::string told;
    bool unsigned_package = false;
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
      {"a revoked key", revoke_as(maker_.id), {"--yes"}, 110, "the key is revoked"},
      // A revocation or a policy line written another way stops the run,
      // which before went on with the key trusted or no signature required.
      {"a revocation named 0x and the id",
       revoke_as("0x" + maker_.id),
       {"--yes"},
       112,
       misnamed("0x" + maker_.id)},
      {"a revocation with a suffix",
       revoke_as(maker_.id + ".revoked"),
       {"--yes"},
       112,
       misnamed(maker_.id + ".revoked")},
      {"a revocation with a trailing blank",
       revoke_as(maker_.id + " "),
       {"--check"},
       112,
       misnamed(maker_.id + " ")},
      {"a revocation of 17 digits",
       revoke_as("0" + maker_.id),
       {"--yes"},
       112,
       misnamed("0" + maker_.id)},
      {"an editor's backup of a revocation",
       revoke_as(maker_.id + "~"),
       {"--yes"},
       112,
       misnamed(maker_.id + "~")},
      {"a policy with a byte order mark",
       policy("\xEF\xBB\xBFrequire-signature\n"),
       {"--yes"},
       112,
       not_a_setting("\\xef\\xbb\\xbfrequire-signature"),
       true},
      {"a policy in capitals",
       policy("Require-Signature\n"),
       {"--yes"},
       112,
       not_a_setting("Require-Signature"),
       true},
      {"a policy with an underscore",
       policy("require_signature\n"),
       {"--yes"},
       112,
       not_a_setting("require_signature"),
       true},
      {"a policy with a value",
       policy("require-signature=yes\n"),
       {"--check"},
       112,
       not_a_setting("require-signature=yes"),
       true},
      {"a shipped key with the admin key's id and other bytes",
       [&] {
         ASSERT_EQ(std::system(("mkdir -p '" + shipped + "'").c_str()), 0);
         ASSERT_TRUE(WriteFileBytes(shipped + "maker.pub", WithOtherKeyBytes(maker_)));
       },
       {"--yes"},
       112,
       "the keys " + shipped + "maker.pub and " + AdminKey(maker_) + " have the one id " +
           maker_.id + " but differ"},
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
       "and the machine's policy (/etc/kavro-upgrade/policy) requires a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(package_, good_package));
    unlink(signature.c_str());
    unlink((root_ + "/etc/kavro-upgrade/policy").c_str());
    std::system(("rm -rf '" + root_ + "/usr' '" + revoked + "'* '" + revoked + "'.[!.]*").c_str());
    ASSERT_EQ(chmod(AdminKey(maker_).c_str(), 0644), 0);
    if (c.status != 111 && !c.unsigned_package) {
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

// What the program reads, without a package: the same key in both folders
// is one key, and a refusal is named with its status.
TEST_F(SignedPackage, CheckTrustShowsWhatARunReadsAndEachRefusal) {
  const std::string shipped = root_ + "/usr/share/kavro-upgrade/keys";
  ASSERT_EQ(std::system(("mkdir -p '" + shipped + "'").c_str()), 0);
  ASSERT_TRUE(WriteFileBytes(shipped + "/maker.pub", ReadFileBytes(maker_.public_file)));
  ASSERT_TRUE(WriteFileBytes(root_ + "/etc/kavro-upgrade/revoked.d/" + other_.id, ""));
  std::string text;
  EXPECT_EQ(RunProgram({UpgradeProgram(), "--check-trust"}, &text, fx_.work_dir(), Environment()),
            0)
      << text;
  EXPECT_THAT(text, HasSubstr("                " + maker_.id + "  " + shipped + "/maker.pub\n"));
  EXPECT_THAT(text, Not(HasSubstr(AdminKey(maker_))));
  EXPECT_THAT(text, HasSubstr("Revoked:        " + root_ + "/etc/kavro-upgrade/revoked.d\n" +
                              "                " + other_.id + "\n"));
  EXPECT_THAT(text, HasSubstr("Verdict:        1 trusted key, 1 revoked\n"));
  EXPECT_EQ(Run({"--package-info"}, &text), 0) << text;
  EXPECT_THAT(text, HasSubstr("Verified:     yes, by the trusted key " + shipped + "/maker.pub"));

  const std::string misnamed = root_ + "/etc/kavro-upgrade/revoked.d/0x" + maker_.id;
  ASSERT_TRUE(WriteFileBytes(misnamed, ""));
  ASSERT_TRUE(WriteFileBytes(root_ + "/etc/kavro-upgrade/policy", "require-signature\n"));
  std::string report;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", UpgradeProgram(),
                        "--check-trust", "--json"},
                       &report, fx_.work_dir(), Environment()),
            112);
  json trust = json::parse(report, nullptr, false)["trust"];
  ASSERT_TRUE(trust.is_object()) << report;
  EXPECT_EQ(trust["keys"].size(), 0u) << "no key is trusted while the settings are invalid";
  EXPECT_EQ(trust["revoked"], json::array({other_.id}));
  EXPECT_EQ(trust["require_signature"], true);
  ASSERT_EQ(trust["refusals"].size(), 1u) << report;
  EXPECT_THAT(trust["refusals"][0].get<std::string>(), HasSubstr(misnamed + " is not named by"));
}

// A package named by its descriptor: the signature beside the file it has
// open, not "/dev/stdin.minisig".
TEST_F(SignedPackage, APackageOnStandardInputIsCheckedByTheSignatureBesideItsFile) {
  std::string info;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exec \"$@\" <\"$0\"", package_, UpgradeProgram(),
                        "--package", "/dev/stdin", "--package-info"},
                       &info, fx_.work_dir(), Environment()),
            0)
      << info;
  EXPECT_THAT(info, HasSubstr("Signature:      " + package_ + ".minisig\n"));
  EXPECT_THAT(info, HasSubstr("Verdict:        sound, signed by " + maker_.id + "\n"));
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

// |argv| under a limit that the shell starting it sets for it alone.
std::vector<std::string> UnderLimit(const std::string& ulimit, std::vector<std::string> argv) {
  std::vector<std::string> command = {"/bin/sh", "-c", "ulimit " + ulimit + " && exec \"$@\"",
                                      "sh"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// A file longer than its package, with a signature copied from a signed
// package, is refused before anything of it is copied: under a file size
// limit far below its 1.9 GB (which a copy into memory meets too), the
// program says why instead of dying of SIGXFSZ.
TEST_F(SignedPackage, AFileLongerThanItsPackageIsRefusedBeforeItIsCopied) {
  const std::string huge = dir_ + "/huge.bin";
  ASSERT_TRUE(WriteFileBytes(huge, ReadFileBytes(package_)));
  ASSERT_EQ(truncate(huge.c_str(), off_t{1900} << 20), 0);
  ASSERT_TRUE(WriteFileBytes(huge + ".minisig", ReadFileBytes(package_ + ".minisig")));
  for (const char* job : {"--package-info", "--check"}) {
    SCOPED_TRACE(job);
    std::string output;
    const int status =
        RunProgram(UnderLimit("-f 102400", {UpgradeProgram(), "--package", huge, job}), &output,
                   fx_.work_dir(), Environment());
    EXPECT_EQ(status, 110) << output;
    EXPECT_THAT(output, HasSubstr("the file is 1992294400 bytes long, longer than the " +
                                  std::to_string(ReadFileBytes(package_).size()) +
                                  " bytes its package header gives"));
  }
  EXPECT_FALSE(fx_.Opened(1));
}

// A signed package larger than the memory the process may still take is
// refused before its private copy is made, with status 108 and its report
// in a check, its line in --package-info and a run: under an address space
// limit (the legacy form maps its copy to verify it), and in a memory
// cgroup with too little room (the copy itself is charged there).
class BigSignedPackage : public SignedPackage {
 protected:
  void SetUp() override {
    SignedPackage::SetUp();
    big_ = dir_ + "/big";
    const std::string flash = dir_ + "/big-flash.srec";
    std::string output;
    ASSERT_EQ(RunProgram({BuiltProgram("kavro-firmware-gen"), "flash", "--size",
                          std::to_string(flash_size_), flash},
                         &output),
              0)
        << output;
    ASSERT_EQ(RunProgram({BuiltProgram("kavro-pack"), "--description", kComment, "--loader",
                          fx_.loader_path(), "--flash", flash, "--output", big_, UpgradeProgram()},
                         &output),
              0)
        << output;
    unlink(flash.c_str());
  }
  // Each job under |limit| ends with 108 and says so.
  void ExpectShortage(const std::vector<std::string>& prefix, const std::string& limit_words) {
    const struct {
      std::vector<std::string> arguments;
      bool report;
    } jobs[] = {
        {{"--package-info"}, false}, {{"--check", "--json"}, true}, {{"--yes", "--json"}, true}};
    for (const auto& job : jobs) {
      SCOPED_TRACE(job.arguments.front());
      // The report goes to a file; standard error is read.
      const std::string out = dir_ + "/out.json";
      std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" > '" + out + "'", "sh"};
      for (const std::string& part : prefix) argv.push_back(part);
      argv.push_back(UpgradeProgram());
      argv.push_back("--package");
      argv.push_back(big_);
      argv.insert(argv.end(), job.arguments.begin(), job.arguments.end());
      std::string errors;
      EXPECT_EQ(RunProgram(argv, &errors, fx_.work_dir(), Environment()), 108) << errors;
      EXPECT_THAT(errors, HasSubstr("too little memory for a private copy of " + big_));
      EXPECT_THAT(errors, HasSubstr(limit_words));
      EXPECT_THAT(errors, HasSubstr("(I/O failure 108)"));
      if (job.report) {
        const json report = json::parse(ReadFileBytes(out), nullptr, false);
        ASSERT_TRUE(report.is_object()) << ReadFileBytes(out);
        EXPECT_EQ(report["status"], 108);
        EXPECT_EQ(report["status_name"], "out_of_memory");
      }
    }
    EXPECT_FALSE(fx_.Opened(1));
  }
  int64_t flash_size_ = 30 << 20;
  std::string big_;
};

// One large enough that its copy takes a while.
class HugeSignedPackage : public BigSignedPackage {
 protected:
  HugeSignedPackage() { flash_size_ = int64_t{200} << 20; }
};

// The position of the descriptor process |pid| reads |path| through; -1 when
// it has none open.
int64_t ReadPosition(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return -1;
  int64_t position = -1;
  while (dirent* entry = readdir(folder)) {
    char target[4096];
    const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string(target, static_cast<size_t>(length)) != path) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
    std::string label;
    if (info >> label >> position && label == "pos:") break;
    position = -1;
  }
  closedir(folder);
  return position;
}

// A signal while a large signed package is copied and hashed ends the run
// of the signal, with its report, and before any port is opened: in a run
// and in a check's package phase; a crash there still reports. The program
// is caught halfway through
// the copy (by its read position) and stopped there while the signal comes.
TEST_F(HugeSignedPackage, ASignalDuringTheCopyEndsTheRunBeforeAnyPort) {
  ASSERT_TRUE(MinisignSign(maker_, big_, kComment));
  const int64_t size = static_cast<int64_t>(ReadFileBytes(big_).size());
  // A crash (SIGSEGV) ends the process of its signal, after its short report.
  const struct {
    int signal_number;
    std::vector<std::string> arguments;
    int exit_status;
  } cases[] = {{SIGTERM, {"--yes", "--json", "--com", "1"}, 128 + SIGTERM},
               {SIGINT, {"--check", "--json", "--com", "1"}, 128 + SIGINT},
               {SIGHUP, {"--yes", "--json"}, 128 + SIGHUP},
               {SIGSEGV, {"--check", "--json", "--com", "1"}, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal_number) + " " + c.arguments.front());
    Spawned run("kavro-signal");
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& variable : Environment()) argv.push_back(variable);
    // A sanitizer, where there is one, leaves the crash signal to the program.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":handle_segv=0:handle_sigbus=0:handle_abort=0");
    argv.push_back(UpgradeProgram());
    argv.push_back("--package");
    argv.push_back(big_);
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    run.Start(argv, "report.json", "errors.txt");
    const bool halfway = run.WaitUntil(
        [&] {
          const int64_t at = ReadPosition(run.pid(), big_);
          return at > 0 && at < size;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(halfway) << run.ReadFile("errors.txt");
    run.Signal(SIGSTOP);
    run.Signal(c.signal_number);
    run.Signal(SIGCONT);
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(run.status(), c.exit_status) << run.ReadFile("errors.txt");
    const json report = json::parse(run.ReadFile("report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.ReadFile("report.json");
    EXPECT_EQ(report["status"], 128 + c.signal_number);
    EXPECT_FALSE(fx_.Opened(1)) << "the modem's port was opened after the signal";
  }
}

TEST_F(BigSignedPackage, BeyondTheAddressSpaceLimitEndsWith108) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address space limit";
#else
  ASSERT_TRUE(MinisignSign(maker_, big_, kComment, true));
  ExpectShortage(UnderLimit("-v 40960", {}), "the address space limit (ulimit -v) of 40 MiB");
#endif
}

TEST_F(BigSignedPackage, BeyondAMemoryCgroupsRoomEndsWith108) {
  ASSERT_TRUE(MinisignSign(maker_, big_, kComment));
  // A memory cgroup of our own below this process's, v1 or v2.
  std::string cgroup;
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    const size_t at = line.find(":memory:");
    if (at != std::string::npos) cgroup = "/sys/fs/cgroup/memory" + line.substr(at + 8);
    if (line.rfind("0::", 0) == 0 && cgroup.empty() &&
        access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
      cgroup = "/sys/fs/cgroup" + line.substr(3);
    }
  }
  const std::string mine = cgroup + "/kavro-test-" + std::to_string(getpid());
  const bool v1 = cgroup.rfind("/sys/fs/cgroup/memory", 0) == 0;
  if (cgroup.empty() || mkdir(mine.c_str(), 0755) != 0 ||
      !WriteFileBytes(mine + (v1 ? "/memory.limit_in_bytes" : "/memory.max"),
                      std::to_string(24 << 20))) {
    rmdir(mine.c_str());
    GTEST_SKIP() << "no memory cgroup of our own can be made below " << cgroup;
  }
  ExpectShortage({"/bin/sh", "-c", "echo $$ > '" + mine + "/cgroup.procs' && exec \"$@\"", "sh"},
                 "the memory cgroup " + mine + " has ");
  EXPECT_EQ(rmdir(mine.c_str()), 0);
}

}  // namespace
}  // namespace kavro
