/*
 * Checks which keys a machine trusts, judged by the owners and modes of the files and folders that
 * hold them. Each case builds a complete tree under its own root, changes one thing in it, loads
 * it with LoadTrustStore and asks FindTrustedKey for the maker's key. Three outcomes are kept
 * apart: a note, which sets aside one file or folder; an invalid line, which leaves no key
 * trusted; and the flag that demands signatures. The tree must be changed before it is loaded, as
 * the store is what the questions are put to.
 */
#include "package/signature/trusted_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/minisign_keys.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A machine's trust folders under a test's own root, as the test build of
// the program reads them (KAVRO_TEST_TRUST_ROOT).
class TrustFolderTree : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavro-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // One key pair serves all the roots of a test; Fresh copies its public half into each.
    key_ = MakeMinisignKey(dir_, "maker");
    ASSERT_FALSE(key_.id.empty());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A fresh root with the maker's key in the administrator's folder.
  TrustFolders Fresh(const std::string& name) {
    const std::string root = dir_ + "/" + name;
    // Parents come before their children because mkdir makes a single level; the empty entry makes
    // the root itself. No policy file is written, so a case that needs one has to add it.
    for (const char* folder : {"", "/etc", "/etc/kavro-upgrade", "/etc/kavro-upgrade/keys.d",
                               "/etc/kavro-upgrade/revoked.d", "/usr", "/usr/share",
                               "/usr/share/kavro-upgrade", "/usr/share/kavro-upgrade/keys"}) {
      mkdir((root + folder).c_str(), 0755);
    }
    EXPECT_TRUE(WriteFileBytes(root + "/etc/kavro-upgrade/keys.d/maker.pub",
                               ReadFileBytes(key_.public_file)));
    // Sets the mode outright, so that a umask that lets the group write can't turn the sound
    // starting tree into a refused one.
    chmod((root + "/etc/kavro-upgrade/keys.d/maker.pub").c_str(), 0644);
    // The order is shipped keys, administrator's keys, revoked keys, policy.
    return {root + "/usr/share/kavro-upgrade/keys", root + "/etc/kavro-upgrade/keys.d",
            root + "/etc/kavro-upgrade/revoked.d", root + "/etc/kavro-upgrade/policy"};
  }

  std::string dir_;
  MinisignKey key_;
};

TEST_F(TrustFolderTree, TrustsOnlyWhatNoOtherUserCanChange) {
  // Refusals, notes and invalid lines are matched in part, since the full texts contain the
  // temporary path. Cases with an invalid line expect require_signature to be false, so that flag
  // means something only while TrustStore::invalid is empty.
  struct Case {
    const char* name;
    // Some changes touch the shipped folder, where the maker's key is not kept, and so bring a
    // note while the key stays trusted. On a folder further up, the sticky bit is enough: others
    // can't rename or replace an entry there that is not theirs. On the key folder itself it is
    // not.
    std::function<void(const TrustFolders&)> change;
    const char* refusal;  // of the maker's key; "" where it is trusted
    const char* note;     // "" for none
    bool required = false;
    const char* invalid = "";  // the one line of TrustStore::invalid; "" for none
  } cases[] = {
      {"as installed", [](const TrustFolders&) {}, "", ""},
      {"a key file every user may write",
       [](const TrustFolders& f) { chmod((f.admin_keys + "/maker.pub").c_str(), 0666); },
       "no trusted key has this id", "maker.pub may be written by every user"},
      {"a key file its group may write",
       [](const TrustFolders& f) { chmod((f.admin_keys + "/maker.pub").c_str(), 0664); },
       "no trusted key has this id", "maker.pub may be written by its group"},
      {"a key folder every user may write",
       [](const TrustFolders& f) { chmod(f.admin_keys.c_str(), 0777); },
       "no trusted key has this id", "keys.d may be written by every user"},
      // Sticky as /tmp: another user cannot remove what is not theirs, but
      // can add a key of their own.
      {"a sticky key folder every user may write",
       [](const TrustFolders& f) { chmod(f.admin_keys.c_str(), 01777); },
       "no trusted key has this id", "keys.d may be written by every user"},
      {"a key folder that links into a folder every user may write",
       [](const TrustFolders& f) {
         // Cuts the path at its last "/etc/" to get the root of this case back.
         const std::string root = f.admin_keys.substr(0, f.admin_keys.rfind("/etc/"));
         const std::string shared = root + "/shared";
         mkdir(shared.c_str(), 0777);
         // The umask takes write bits away from mkdir's mode, so the folder is opened to all users
         // in a second step.
         chmod(shared.c_str(), 0777);
         // The key folder keeps its own mode and can still be reached under its old name. Only the
         // folder that now contains it is writable, so the check has to follow the link and look
         // at the real parents.
         rename(f.admin_keys.c_str(), (shared + "/keys").c_str());
         symlink((shared + "/keys").c_str(), f.admin_keys.c_str());
       },
       "no trusted key has this id", "shared may be written by every user"},
      {"a folder above the shipped keys that every user may write",
       [](const TrustFolders& f) { chmod((f.shipped_keys + "/../..").c_str(), 0777); }, "",
       "/usr/share may be written by every user"},
      {"a sticky folder above it",
       [](const TrustFolders& f) { chmod((f.admin_keys + "/../..").c_str(), 01777); }, "", ""},
      {"a key file that is a link",
       [](const TrustFolders& f) {
         // The key moves one level up, and the relative link leads back to it from keys.d. Content
         // and mode are unchanged, which leaves the link itself as the only ground for refusal.
         rename((f.admin_keys + "/maker.pub").c_str(), (f.admin_keys + "/../maker").c_str());
         symlink("../maker", (f.admin_keys + "/maker.pub").c_str());
       },
       "no trusted key has this id", "maker.pub is a symbolic link"},
      {"a key file that is no key",
       [](const TrustFolders& f) {
         // One unreadable file costs only itself: the maker's key in the other folder stays
         // trusted.
         WriteFileBytes(f.shipped_keys + "/junk.pub", "untrusted comment: x\nnot a key\n");
       },
       "", "junk.pub is no minisign public key: line 2 is not base64"},
      {"a revoked key",
       [this](const TrustFolders& f) {
         // The revocation is found by its file name, in lower case here, while the id is written
         // in upper case. A name that is not a full key id, as in the next two cases, stops all
         // trust, because a revocation that was meant to count would otherwise be passed over in
         // silence.
         std::string name = key_.id;
         for (char& c : name) c = static_cast<char>(tolower(c));
         WriteFileBytes(f.revoked + "/" + name, "leaked on 2026-12-01\n");
       },
       "the key is revoked", ""},
      {"a revocation without its leading zeros",
       [](const TrustFolders& f) { WriteFileBytes(f.revoked + "/ABCDEF012345678", ""); },
       "trust settings cannot be read", "", false,
       "ABCDEF012345678 is not named by a key id: the name must be the id's 16 hexadecimal digits "
       "and nothing else (leading zeros included: 0ABCDEF012345678)"},
      {"a hidden revocation",
       [this](const TrustFolders& f) { WriteFileBytes(f.revoked + "/." + key_.id + ".swp", ""); },
       "trust settings cannot be read", "", false, ".swp is not named by a key id"},
      {"the key in both folders",
       [this](const TrustFolders& f) {
         // The same key from two folders must appear once in the store, which the size check in
         // the loop below confirms.
         WriteFileBytes(f.shipped_keys + "/maker.pub", ReadFileBytes(key_.public_file));
       },
       "", ""},
      {"a revoked folder every user may write",
       [](const TrustFolders& f) { chmod(f.revoked.c_str(), 0777); },
       "no key is trusted while the revoked keys cannot be",
       "revoked.d may be written by every user"},
      {"a policy that requires signatures",
       [](const TrustFolders& f) {
         // Lines that begin with # and blanks around the word are ignored.
         WriteFileBytes(f.policy, "# fleet rule\n  require-signature  \n");
       },
       "", "", true},
      {"a policy every user may write",
       [](const TrustFolders& f) {
         // The file is empty and by itself would demand nothing. Since any user could have emptied
         // it, the stricter setting applies: signatures are required.
         WriteFileBytes(f.policy, "");
         chmod(f.policy.c_str(), 0666);
       },
       "", "cannot be trusted, so signatures are required", true},
      {"a policy with a word it does not know",
       [](const TrustFolders& f) { WriteFileBytes(f.policy, "# a\r\nrequire-signatures\r\n"); },
       "trust settings cannot be read", "", false,
       "policy, line 2: \"require-signatures\" is no setting"},
      {"a policy with a no-break space",
       [](const TrustFolders& f) { WriteFileBytes(f.policy, "require-\xC2\xA0signature\n"); },
       "trust settings cannot be read", "", false, "\"require-\\xc2\\xa0signature\""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that no change carries over into the next.
    const TrustFolders folders = Fresh("root" + std::to_string(number++));
    c.change(folders);
    // The files belong to the user who runs the test, and this user is accepted as an owner beside
    // root.
    const TrustStore store = LoadTrustStore(folders, getuid());
    KeyChoice choice = FindTrustedKey(store, *ParseKeyIdText(key_.id));
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(choice.refusal, "");
      // Stops the whole test, not only this case, since the next line follows the pointer.
      ASSERT_NE(choice.key, nullptr);
      EXPECT_EQ(choice.key->key.id, *ParseKeyIdText(key_.id));
    } else {
      EXPECT_THAT(choice.refusal, HasSubstr(c.refusal));
      EXPECT_EQ(choice.key, nullptr);
    }
    // At most one, not exactly one, as a refused key file may leave the store empty. With an
    // invalid line no key may remain at all.
    EXPECT_LE(store.keys.size(), std::string(c.invalid).empty() ? 1u : 0u) << "counted once";
    if (std::string(c.invalid).empty()) {
      EXPECT_THAT(store.invalid, IsEmpty());
    } else {
      ASSERT_EQ(store.invalid.size(), 1u);
      EXPECT_THAT(store.invalid[0], HasSubstr(c.invalid));
    }
    std::string notes;
    for (const std::string& note : store.notes) notes += note + "\n";
    if (std::string(c.note).empty()) {
      EXPECT_EQ(notes, "");
    } else {
      // Exactly one note, so that one cause is not reported again for each file or folder it
      // affects.
      EXPECT_EQ(store.notes.size(), 1u) << notes;
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    EXPECT_EQ(store.require_signature, c.required);
  }
}

TEST_F(TrustFolderTree, RefusesAKeyOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const TrustFolders folders = Fresh("other");
  // The mode stays 0644, so the owner is the only thing wrong. The test runs as root, which makes
  // root and the running user the same, and 65534 is neither.
  ASSERT_EQ(chown((folders.admin_keys + "/maker.pub").c_str(), 65534, 65534), 0);
  const TrustStore store = LoadTrustStore(folders, getuid());
  EXPECT_TRUE(store.keys.empty());
  ASSERT_EQ(store.notes.size(), 1u);
  EXPECT_NE(store.notes[0].find("maker.pub belongs to user 65534, neither root nor the user "
                                "running this program"),
            std::string::npos)
      << store.notes[0];
}

TEST_F(TrustFolderTree, AMachineWithoutTheFoldersTrustsNoKeyAndRequiresNothing) {
  // None of the four paths exists. A missing folder brings no note, unlike one that is there but
  // open to other users, and a missing policy leaves signatures optional.
  const TrustStore store = LoadTrustStore(
      {dir_ + "/none/keys", dir_ + "/none/keys.d", dir_ + "/none/revoked.d", dir_ + "/none/policy"},
      getuid());
  EXPECT_TRUE(store.keys.empty());
  EXPECT_TRUE(store.notes.empty());
  EXPECT_FALSE(store.require_signature);
}

}  // namespace
}  // namespace kavro
