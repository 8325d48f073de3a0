/*
 * Checks which names OpenNamedFile opens and which it refuses, and where FindNamedPlace says a
 * name leads. Each test works in a fresh folder tree made by SetUp, plants links, FIFOs or files
 * in it, opens a name and compares the errno value, the reason and what the files hold afterwards.
 * The table test rebuilds that tree for each case it runs, because an open for writing can empty a
 * file that a later case relies on. Cases with another owner run only as root. Descriptors that
 * come back from a successful call are the test's to close.
 */
#include "platform/files/named_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace kavro {
namespace {

// Another user of the machine: the owner of what a second user plants.
constexpr uid_t kOtherUser = 65534;

// A file that can't be opened reads as an empty string, so an expected "" does not by itself prove
// that the file exists.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file when
// Put returns. An existing file is emptied first.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A folder with a shared sticky folder in it (pub, mode 1777, as /tmp is), a
// private one (own, 0755) and a file of the caller's outside both (victim).
class NamedFileTest : public testing::Test {
 public:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/named-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700, which would keep other users out of everything
    // below it.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("pub").c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, 0777 to 0755 under 022 for instance, so the open mode and
    // the sticky bit are set on their own.
    ASSERT_EQ(chmod(Path("pub").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(Path("own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("secrets").c_str(), 0700), 0);
    Put(Path("victim"), "precious");
    Put(Path("secrets/key"), "secret");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // A link at |name| to |target|, made by |owner|.
  void Link(const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
    // lchown changes the link itself, where chown would change the file it leads to. A group of -1
    // leaves the group alone. Giving the link to another user takes root.
    ASSERT_EQ(lchown(Path(name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  }

  std::string root_;
};

// One row of the table below. A null plant means the tree from SetUp is enough, and an empty
// reason matches whatever text comes back, since an empty string is found in every string.
struct Case {
  const char* name;
  std::function<void(NamedFileTest&)> plant;
  // A name that starts with a slash, such as /dev/null, is used as it stands.
  const char* open;  // below the test's folder
  NamedAccess access;
  int error;              // 0: the open succeeds
  const char* reason;     // a part of the reason
  bool needs_other_user;  // planted by another user: needs root to make
};

TEST_F(NamedFileTest, LinksFifosAndOtherFilesAsTheKernelsStrictRulesWouldHaveThem) {
  const uid_t me = geteuid();
  // In a sticky folder that everyone may write, a link is followed only if it belongs to the
  // caller or to the folder's owner. The link rows change one condition at a time: who owns the
  // link, whether the folder is shared, who owns the folder, and whether the link is the last part
  // of the name or on the way to it.
  const Case kCases[] = {
      {"a regular file", nullptr, "victim", NamedAccess::kRead, 0, "", false},
      {"a link of the caller's in the shared folder",
       [me](NamedFileTest& t) { t.Link(t.Path("victim"), "pub/mine", me); }, "pub/mine",
       NamedAccess::kWrite, 0, "", false},
      {"another user's link in the shared folder, written",
       [](NamedFileTest& t) { t.Link(t.Path("victim"), "pub/out2", kOtherUser); }, "pub/out2",
       NamedAccess::kWrite, EACCES, "pub/out2 is a symbolic link of user 65534", true},
      {"another user's link in the shared folder, read",
       [](NamedFileTest& t) { t.Link(t.Path("secrets/key"), "pub/key", kOtherUser); }, "pub/key",
       NamedAccess::kRead, EACCES, "a sticky folder that everyone may write: not followed", true},
      {"another user's link to a folder on the way",
       [](NamedFileTest& t) { t.Link(t.Path("secrets"), "pub/dir", kOtherUser); }, "pub/dir/key",
       NamedAccess::kWrite, EACCES, "pub/dir is a symbolic link of user 65534", true},
      {"another user's link in a folder that is not shared",
       [](NamedFileTest& t) { t.Link(t.Path("victim"), "own/theirs", kOtherUser); }, "own/theirs",
       NamedAccess::kRead, 0, "", true},
      {"a link in the shared folder of the folder's owner",
       [](NamedFileTest& t) {
         // Folder and link now have the same owner, which is the exception to the rule, so this
         // link is followed.
         ASSERT_EQ(chown(t.Path("pub").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
         t.Link(t.Path("victim"), "pub/owners", kOtherUser);
       },
       "pub/owners", NamedAccess::kRead, 0, "", true},
      {"a FIFO, read",
       [](NamedFileTest& t) { ASSERT_EQ(mkfifo(t.Path("pub/fifo").c_str(), 0666), 0); }, "pub/fifo",
       NamedAccess::kRead, EINVAL, "pub/fifo is a FIFO, not a regular file", false},
      {"a FIFO, written",
       [](NamedFileTest& t) { ASSERT_EQ(mkfifo(t.Path("pub/fifo").c_str(), 0666), 0); }, "pub/fifo",
       NamedAccess::kWrite, EINVAL, "is a FIFO", false},
      {"a link of the caller's to a FIFO",
       [me](NamedFileTest& t) {
         // The FIFO is reached through a link that may be followed, so the check must look at what
         // was opened and not only at the name. The reason still gives the name the caller used.
         ASSERT_EQ(mkfifo(t.Path("own/fifo").c_str(), 0666), 0);
         t.Link(t.Path("own/fifo"), "own/to-fifo", me);
       },
       "own/to-fifo", NamedAccess::kWrite, EINVAL, "own/to-fifo is a FIFO", false},
      {"a folder", nullptr, "own", NamedAccess::kRead, EISDIR, "is a folder", false},
      {"a device", nullptr, "/dev/null", NamedAccess::kWrite, EINVAL,
       "/dev/null is a character device", false},
      {"a hard link to the caller's file",
       [](NamedFileTest& t) {
         // The second name raises the file's link count to 2, and a write through pub/hard would
         // change victim itself.
         ASSERT_EQ(link(t.Path("victim").c_str(), t.Path("pub/hard").c_str()), 0);
       },
       "pub/hard", NamedAccess::kWrite, EMLINK, "has 2 names", false},
      {"another user's file in the shared folder, written",
       [](NamedFileTest& t) {
         Put(t.Path("pub/theirs"), "theirs");
         ASSERT_EQ(chown(t.Path("pub/theirs").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       "pub/theirs", NamedAccess::kWrite, EACCES, "belongs to user 65534", true},
      {"a link as the name of a new file",
       [me](NamedFileTest& t) { t.Link(t.Path("victim"), "own/new", me); }, "own/new",
       NamedAccess::kCreateNew, EEXIST, "File exists", false},
      {"a new file", nullptr, "pub/fresh", NamedAccess::kCreateNew, 0, "", false},
      {"a missing file, read", nullptr, "own/none", NamedAccess::kRead, ENOENT, "No such file",
       false},
      {"the kernel's link to this program", nullptr, "/proc/self/exe", NamedAccess::kRead, 0, "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && geteuid() != 0) continue;  // only root can plant for another user
    // What one case leaves would spoil the next: the write through pub/mine empties victim, and
    // both FIFO rows make pub/fifo, where the second mkfifo would fail with EEXIST.
    TearDown();
    SetUp();
    if (c.plant) c.plant(*this);
    const std::string path = c.open[0] == '/' ? c.open : Path(c.open);
    NamedFile file = OpenNamedFile(path, {c.access});
    EXPECT_EQ(file.error, c.error) << file.reason;
    EXPECT_EQ(file.ok(), c.error == 0);
    EXPECT_NE(file.reason.find(c.reason), std::string::npos) << file.reason;
    if (file.ok()) {
      EXPECT_TRUE(S_ISREG(file.st.st_mode));
      // The caller gets a descriptor that blocks as usual and that a program started later does
      // not inherit.
      EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);
      close(file.fd);
    }
    // Nothing the test's files hold changes through a refused name.
    if (c.error != 0) {
      EXPECT_EQ(Contents(Path("victim")), "precious");
      EXPECT_EQ(Contents(Path("secrets/key")), "secret");
    }
  }
}

TEST_F(NamedFileTest, WriteEmptiesTheCallersFileOrMakesANewOne) {
  // Longer than the text written below, so a file that was not emptied would show: "new" over "old
  // record" would leave "new record".
  Put(Path("own/trace"), "old record");
  for (const char* name : {"own/trace", "own/made"}) {
    SCOPED_TRACE(name);
    NamedFile file = OpenNamedFile(Path(name), {NamedAccess::kWrite, 0600});
    ASSERT_TRUE(file.ok()) << file.reason;
    // own/trace was there before the call, and own/made was not.
    EXPECT_EQ(file.created, std::string(name) == "own/made");
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    close(file.fd);
    EXPECT_EQ(Contents(Path(name)), "new");
  }
}

TEST_F(NamedFileTest, StandardErrorIsTakenAsItIsOnlyWhereAllowed) {
  // Standard error on a file of the test's own: its names lead to
  // descriptor 2 itself, nothing is truncated, and a write goes where
  // standard error writes.
  Put(Path("own/err"), "kept\n");
  int saved = dup(STDERR_FILENO);
  // With O_APPEND each write lands after what the file holds, so "kept" stays first and the three
  // writes follow it in order.
  int err = open(Path("own/err").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(err, 0);
  dup2(err, STDERR_FILENO);
  close(err);
  // Three ways to the same open file: the device name, the file's own path and the kernel's link
  // to descriptor 2.
  const std::string kNames[] = {"/dev/stderr", Path("own/err"), "/proc/self/fd/2"};
  for (const std::string& name : kNames) {
    NamedFile allowed = OpenNamedFile(name, {NamedAccess::kWrite, 0644, true});
    EXPECT_TRUE(allowed.standard_error) << name << ": " << allowed.reason;
    if (allowed.ok()) {
      EXPECT_EQ(write(allowed.fd, "x\n", 2), 2);
      // Descriptor 2 must stay open for the next name, so the loop counts on allowed.fd being a
      // descriptor of its own.
      close(allowed.fd);
    }
  }
  EXPECT_EQ(Contents(Path("own/err")), "kept\nx\nx\nx\n");
  // Without the permission the same name is just a file, and the caller's
  // regular file is emptied like any other.
  NamedFile plain = OpenNamedFile("/dev/stderr", {NamedAccess::kWrite});
  // Put back before the checks, so that nothing written to standard error from here on lands in
  // the file under test.
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(plain.ok()) << plain.reason;
  EXPECT_EQ(Contents(Path("own/err")), "");
  EXPECT_FALSE(plain.standard_error);
  if (plain.ok()) close(plain.fd);
}

TEST_F(NamedFileTest, FindNamedPlaceGivesTheFolderALinkLeadsTo) {
  // own/target does not exist, so the link leads to a name that is still free, as for a file about
  // to be made.
  Link(Path("own/target"), "pub/mine", geteuid());
  // With true the link is followed to its end: the place is the folder own and the name target,
  // not pub and mine.
  NamedPlace place = FindNamedPlace(Path("pub/mine"), true);
  ASSERT_TRUE(place.ok()) << place.reason;
  EXPECT_EQ(place.name, "target");
  EXPECT_FALSE(place.exists);
  // The folder ends in a slash. The size is tested first because size() - 5 is unsigned and would
  // wrap round to a huge position for a shorter string.
  EXPECT_TRUE(place.folder.size() > 5 &&
              place.folder.compare(place.folder.size() - 5, 5, "/own/") == 0)
      << place.folder;
  struct stat by_fd, by_name;
  // Equal inode numbers show that dir_fd is open on own itself, whatever spelling the folder's
  // text has.
  ASSERT_EQ(fstat(place.dir_fd, &by_fd), 0);
  ASSERT_EQ(stat(Path("own").c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  close(place.dir_fd);
  // With false the last link is not followed, so the place describes the link: its own name, and a
  // link in st.
  NamedPlace unfollowed = FindNamedPlace(Path("pub/mine"), false);
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed.name, "mine");
  EXPECT_TRUE(unfollowed.exists && S_ISLNK(unfollowed.st.st_mode));
  close(unfollowed.dir_fd);
}

}  // namespace
}  // namespace kavro
