// Every way the utility ends tells a script the truth: with --json one JSON
// object on standard output whatever was asked, a status that is no success
// when the report is lost, no death by SIGPIPE, and what a crash can still
// say.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "support/end_to_end.h"
#include "support/spawned.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

// Starts the real upgrade program as a child process and compares its exit status, its JSON report
// and its standard error with tables of expected endings. Most cases go through RunWith, which
// spawns the program, waits for it and hands back an Ended. Cases that must send a signal at a
// chosen moment need a live process, so they use Spawned or the fixture's terminal session
// instead. Where a report is expected, the status inside it is compared with the expected exit
// status too. A case that needs a modem builds its own UpgradeFixture, so nothing carries over
// from one row to the next.
extern char** environ;

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Where a run's standard output goes.
enum class Out {
  kFile,        // a file the test reads
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosed,      // closed before the program starts
  kGoneReader,  // a pipe whose reader has gone (standard error too)
};

// Only Out::kFile fills |out|. With Out::kGoneReader both texts stay empty, because both streams
// go into the broken pipe, and the status is all a test can check. A status of -1 means that the
// program never started.
struct Ended {
  int status = -1;  // 128 + the signal for a program killed by one
  std::string out;
  std::string err;
};

// The child writes through a duplicate of |fd|, which shares its file offset, so after the run the
// offset stands at the end of the output. Without the rewind the first read would find nothing.
std::string ReadAll(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  // End of file and a read error both end the loop, and what was read until then is returned.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Runs |argv| in |dir| with |environment| added, standard input empty,
// standard output to |out| and standard error to a file of its own.
Ended RunWith(const std::vector<std::string>& argv, Out out, const std::string& dir = {},
              const std::vector<std::string>& environment = {}) {
  // mkstemp writes the final name over the X's, so these must be writable arrays and not string
  // literals.
  char out_name[] = "/tmp/kavro-endings-out-XXXXXX";
  char err_name[] = "/tmp/kavro-endings-err-XXXXXX";
  // Both names are removed as soon as the files are open. The descriptors keep the contents alive
  // until they are closed, so no file stays in /tmp.
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  // -1 marks a pipe that was not made; the close after the spawn tests for it.
  int gone[2] = {-1, -1};
  if (out == Out::kGoneReader) {
    // The read end is closed before the spawn, so the program's very first write already finds no
    // reader. O_CLOEXEC keeps the original write end out of the program, while the copies that
    // dup2 makes on descriptors 1 and 2 do stay open there.
    EXPECT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);
  }
  std::vector<std::string> variables = ProcessEnvironment(environment);
  // The pointers lead into the strings of |variables|, so that vector must stay unchanged and
  // alive until posix_spawn has returned. The list ends with a null pointer, as |args| does below.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  // posix_spawn asks for pointers to non-const char, hence the cast; the strings still belong to
  // |argv|.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (out) {
    case Out::kFile:
      posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
      break;
    case Out::kFull:
      // Opening /dev/full succeeds; the error comes only with a write, so the program starts with
      // a descriptor that looks good.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
      break;
    case Out::kClosed:
      // With descriptor 1 free, the next file the program opens can be given that number, since
      // the lowest free one is used.
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
      break;
    case Out::kGoneReader:
      posix_spawn_file_actions_adddup2(&actions, gone[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, gone[1], STDERR_FILENO);
      break;
  }
  // The file actions run in the child before the program is executed, so a relative argv[0] would
  // be looked up from |dir|, not from the test's own folder.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The test's own SIGPIPE may be ignored; the program must meet the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signal set counts only with this flag. An ignored signal stays ignored across exec, and
  // then a write to the broken pipe would merely return EPIPE and the SIGPIPE test would prove
  // nothing.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The path is used as given, without a
  // search through PATH.
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now.
  if (gone[1] >= 0) ::close(gone[1]);
  Ended ended;
  if (error == 0) {
    int raw = 0;
    // A signal to the test process can interrupt the wait; only that error is tried again.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // The same convention as a shell: exit status 64 stays 64, while death by SIGSEGV (11) gives
    // 139 and by SIGPIPE (13) gives 141.
    ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  } else {
    ADD_FAILURE() << "posix_spawn(" << argv[0] << "): " << std::strerror(error);
  }
  // Read only after the child has ended, so the texts are complete. After a failed spawn both
  // files are empty.
  ended.out = ReadAll(out_fd);
  ended.err = ReadAll(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return ended;
}

// The fixture's COM ports and lock folder for a run started with Run.
std::vector<std::string> PortsOf(const UpgradeFixture& fx) {
  std::vector<std::string> environment = {"KAVRO_LOCK_DIR=" + fx.lock_dir()};
  for (int com = 1; com <= kComPortCount; ++com) {
    environment.push_back("KAVRO_COM" + std::to_string(com) + "=" + fx.port(com));
  }
  return environment;
}

TEST(EndToEndEndings, WithJsonEveryJobGivesExactlyOneObject) {
  const std::string program = UpgradeProgram();
  // --json stands both before and after the other option, because the report must not depend on
  // the order: even the usage errors, which end with 64, owe a report.
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* on_stderr;  // the text that the job writes beside the report
  } kCases[] = {
      {{"--json", "--help"}, 0, "Usage: kavro-upgrade"},
      {{"-h", "--json"}, 0, "Usage: kavro-upgrade"},
      {{"--version", "--json"}, 0, "kavro-upgrade 2.0"},
      {{"--json=1"}, 64, "the option --json takes no value"},
      {{"--json", "--bogus"}, 64, "unknown option --bogus"},
      {{"--list-ports", "--json"}, 0, ""},
      {{"--json", "--list-ports", "--yes"}, 64, "--list-ports cannot go with --yes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const Ended ended = RunWith(argv, Out::kFile, {},
                                {"KAVRO_COM1=none", "KAVRO_COM2=rfc2217://127.0.0.1:9",
                                 "KAVRO_COM3=/nonexistent/tty", "KAVRO_COM4="});
    EXPECT_EQ(ended.status, c.status) << ended.err;
    json report;
    // Stops this test on failure, since the checks below index into |report|.
    ASSERT_TRUE(OneReport(ended.out, report));
    // A script may look at the exit status or at the object, so the two must agree.
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["schema"], 1);
    EXPECT_FALSE(report["message"].get<std::string>().empty());
    EXPECT_THAT(ended.err, HasSubstr(c.on_stderr));
  }
}

TEST(EndToEndEndings, ListPortsAsJsonGivesEachDeviceAndEachComPort) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  // The report's "resolved" is compared with the real path, so links in the fixture's name for the
  // port are followed here. It has to be done while the modem still runs and the device exists.
  const std::string pty = fs::canonical(fx.port(1)).string();
  const Ended ended = RunWith({fx.program(), "--list-ports", "--json"}, Out::kFile, fx.work_dir(),
                              {"KAVRO_COM1=" + fx.port(1), "KAVRO_COM2=rfc2217://127.0.0.1:7001",
                               "KAVRO_COM3=" + fx.work_dir() + "/absent", "KAVRO_COM4=none",
                               "KAVRO_LOCK_DIR=" + fx.lock_dir()});
  ASSERT_EQ(ended.status, 0) << ended.err;
  json report;
  ASSERT_TRUE(OneReport(ended.out, report));
  ASSERT_TRUE(report["devices"].is_array());
  ASSERT_EQ(report["com_ports"].size(), 4u) << report.dump();
  // One row for each COM port setting given above. A null kind stands for a JSON null, which is
  // what a port set to none reports.
  const struct {
    int com;
    const char* kind;
    bool searched;
  } kPorts[] = {
      {1, "pseudo_terminal", true},
      {2, "serial_server", true},
      {3, "missing", false},
      {4, nullptr, false},
  };
  for (const auto& expected : kPorts) {
    SCOPED_TRACE(expected.com);
    // The array counts from 0 and COM ports from 1, so COM 3 is element 2.
    const json& port = report["com_ports"][expected.com - 1];
    EXPECT_EQ(port["com"], expected.com);
    EXPECT_EQ(port["setting"], "KAVRO_COM" + std::to_string(expected.com));
    EXPECT_EQ(port["kind"], expected.kind == nullptr ? json(nullptr) : json(expected.kind));
    EXPECT_EQ(port["searched"], expected.searched);
    // A reason is due only where a port is set to something and yet not searched. COM 1 is
    // searched and COM 4 has no kind, so both give null; COM 3 has the kind "missing" and is not
    // searched, so it must say why.
    EXPECT_EQ(port["reason"].is_null(), expected.searched || expected.kind == nullptr)
        << port.dump();
  }
  EXPECT_EQ(report["com_ports"][0]["resolved"], pty);
  EXPECT_THAT(report["com_ports"][2]["reason"].get<std::string>(),
              HasSubstr("No such file or directory"));
  EXPECT_THAT(fx.StopModem(1).commands, ::testing::IsEmpty()) << "nothing is opened";
}

// --list-ports --json held up by a serial server that takes the connection
// and never speaks TLS: a signal ends it with its status and report, and so
// does a crash, as they end a run.
TEST(EndToEndEndings, ListPortsStoppedOrCrashedStillReports) {
  // Non-blocking, so that accept4 below returns at once when no connection is waiting and
  // WaitUntil can keep its time limit.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads back the
  // number for the setting of COM 1.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the program does, so its connection cannot be refused for coming too
  // early.
  ASSERT_EQ(::listen(server, 8), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string com1 =
      "KAVRO_COM1=rfc2217s://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const struct {
    int signal_number;
    const char* message;
  } cases[] = {{SIGTERM, "Stopped by signal SIGTERM."}, {SIGSEGV, "Crashed with signal SIGSEGV."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Spawned run("kavro-list-ports");
    // env sets the variables and then replaces itself with the program, so the process that
    // Spawned signals is the program itself.
    run.Start({"/usr/bin/env", com1, "KAVRO_COM2=none", "KAVRO_COM3=none", "KAVRO_COM4=none",
               fs::path(BuiltProgram("kavro-upgrade")).string(), "--list-ports", "--json"},
              "report.json", "errors.txt");
    int connection = -1;
    ASSERT_TRUE(run.WaitUntil(
        [&] {
          // An accepted connection shows that the program has come as far as the serial server, so
          // the signal strikes during that wait and not at startup.
          connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
          return connection >= 0;
        },
        std::chrono::seconds(15)))
        << run.ReadFile("errors.txt");
    run.Signal(c.signal_number);
    // The connection is closed only after the exit. Closed earlier, it could end the listing by
    // itself and hide what the signal does.
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(15)));
    ::close(connection);
    // With exceptions off, text that is no JSON gives a discarded value; the next check then fails
    // and prints the raw file.
    const json report = json::parse(run.ReadFile("report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.ReadFile("report.json");
    EXPECT_EQ(report["status"], 128 + c.signal_number);
    EXPECT_EQ(report["message"], c.message);
    EXPECT_TRUE(report["com_ports"].is_array());
  }
  ::close(server);
}

TEST(EndToEndEndings, AReportThatCannotBeWrittenIsSaidAndIsNoSuccess) {
  // A lost report turns a good result into 103. That includes the modem already upgraded, which
  // ends with 6 when its report gets out. A status that already tells of a failure, 3 for no modem
  // or 64 for wrong usage, is kept, as it says more.
  const struct {
    const char* name;
    bool modem;                      // a modem on COM 1
    std::vector<std::string> flags;  // its options
    std::vector<std::string> arguments;
    Out out;
    int status;
  } kCases[] = {
      {"a due check into a full disk", true, {}, {"--check", "--json"}, Out::kFull, 103},
      {"a due check with the output closed", true, {}, {"--check", "--json"}, Out::kClosed, 103},
      {"an upgraded modem", true, {"--version", "1.20"}, {"--check", "--json"}, Out::kFull, 103},
      {"a failed run keeps its status", false, {}, {"--check", "--json"}, Out::kFull, 3},
      {"the help", false, {}, {"--json", "--help"}, Out::kFull, 103},
      {"a usage error keeps its status", false, {}, {"--json", "--bogus"}, Out::kClosed, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    if (c.modem) fx.AddModem(1, c.flags);
    std::vector<std::string> argv = {fx.program()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const Ended ended = RunWith(argv, c.out, fx.work_dir(), PortsOf(fx));
    EXPECT_EQ(ended.status, c.status) << ended.err;
    // Exactly one line may say it, with the system's reason: ENOSPC from the full device, EBADF
    // from the closed descriptor.
    const std::vector<std::string> lines = LinesWith(ended.err, "the JSON report is lost");
    ASSERT_EQ(lines.size(), 1u) << ended.err;
    EXPECT_THAT(lines[0],
                HasSubstr(c.out == Out::kFull ? "No space left on device" : "Bad file descriptor"));
  }
}

TEST(EndToEndEndings, AReaderThatHasGoneGivesAStatusNotSigpipe) {
  const std::string program = UpgradeProgram();
  // Death by SIGPIPE would show as 141. The usage errors keep 64 although their text cannot be
  // written either; the jobs whose output is the result end with 103.
  const struct {
    std::vector<std::string> arguments;
    int status;
  } kCases[] = {
      {{"--bogus"}, 64},
      {{"--json", "--bogus"}, 64},
      {{"--help"}, 103},
      {{"--version"}, 103},
      {{"--package-info"}, 103},
      {{"--list-ports"}, 103},
      {{"--list-ports", "--json"}, 103},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(RunWith(argv, Out::kGoneReader).status, c.status);
  }
}

TEST(EndToEndEndings, ACheckJudgesTheProgramFileAsARunWould) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string packed = ReadFileBytes(fx.program());
  // The package is appended to the bare program, so the bare program's size is the offset at which
  // the package begins.
  const int64_t image_end = static_cast<int64_t>(fs::file_size(UpgradeProgram()));
  const struct {
    const char* name;
    // The package header is 48 bytes long with its marker at offset 39. Keeping 20 bytes of it
    // ends inside the description, and keeping 44 ends after the marker but 4 bytes short. Taking
    // 100 bytes off the end of the file cuts the flash code instead and leaves the header whole.
    int64_t keep;  // bytes of the packed program kept; -1: the bare program
    int check;     // --check
    int run;       // a run without a modem, which reads the images only once one answers
    int info;      // --package-info
    const char* message;
    const char* check_name;  // the report's status_name, of the check and of a run
    const char* run_name;
  } kCases[] = {
      {"no firmware", -1, 100, 100, 100, "no firmware package is appended", "no_package",
       "no_package"},
      {"a header cut in its description", image_end + 20, 100, 100, 1, "ends inside the firmware",
       "read_past_end", "read_past_end"},
      {"a header cut after its marker", image_end + 44, 100, 100, 1, "ends inside the firmware",
       "read_past_end", "read_past_end"},
      {"a flash code cut short", static_cast<int64_t>(packed.size()) - 100, 1, 3, 1,
       "Checksum fail in firmware.", "firmware_checksum", "no_modem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Beside the work folder, not in it. Each row overwrites the same file.
    const std::string program = fx.work_dir() + "/../cut";
    if (c.keep < 0) {
      fs::copy_file(UpgradeProgram(), program, fs::copy_options::overwrite_existing);
    } else {
      ASSERT_TRUE(WriteFileBytes(program, packed.substr(0, static_cast<size_t>(c.keep))));
    }
    // A file written from bytes need not be executable, and without that right the spawn would
    // fail.
    fs::permissions(program, fs::perms::owner_all);
    // With no port to search, the plain run ends with 3 before it reads the images. That is why
    // the cut flash code gives "no_modem" there but "firmware_checksum" in the check.
    const std::vector<std::string> ports = {"KAVRO_COM1=none", "KAVRO_COM2=none", "KAVRO_COM3=none",
                                            "KAVRO_COM4=none"};
    const Ended check = RunWith({program, "--check", "--json"}, Out::kFile, fx.work_dir(), ports);
    EXPECT_EQ(check.status, c.check) << check.err;
    json report;
    ASSERT_TRUE(OneReport(check.out, report));
    EXPECT_EQ(report["status"], c.check);
    EXPECT_THAT(report["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(report["check"], true);
    EXPECT_EQ(report["status_name"], c.check_name);
    const Ended run = RunWith({program, "--yes", "--json"}, Out::kFile, fx.work_dir(), ports);
    EXPECT_EQ(run.status, c.run);
    ASSERT_TRUE(OneReport(run.out, report));
    EXPECT_EQ(report["status_name"], c.run_name);
    EXPECT_EQ(RunWith({program, "--package-info"}, Out::kFile, fx.work_dir(), ports).status,
              c.info);
  }
}

TEST(EndToEndEndings, AnAlreadyUpgradedModemLeavesNoTraceBehind) {
  // The check and the real run must both stop at the version comparison with status 6, and neither
  // may leave a trace file or mention one.
  for (const char* mode : {"--check", "--yes"}) {
    SCOPED_TRACE(mode);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1, {"--version", "1.20"});
    const Ended ended =
        RunWith({fx.program(), mode, "--json"}, Out::kFile, fx.work_dir(), PortsOf(fx));
    EXPECT_EQ(ended.status, 6) << ended.err;
    json report;
    ASSERT_TRUE(OneReport(ended.out, report));
    EXPECT_TRUE(report["trace"].is_null()) << report.dump();
    EXPECT_THAT(fx.WorkFiles(), ::testing::IsEmpty());
    EXPECT_THAT(ended.err, Not(HasSubstr("serial dialogue")));
  }
}

TEST(EndToEndEndings, AHeldPortChosenByHandNamesItsHolderInTheReport) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  // The port is only opened, not locked, so the program has to notice the open descriptor itself.
  // O_NOCTTY keeps the device from becoming the test's controlling terminal.
  int holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  const Ended ended = RunWith({fx.program(), "--yes", "--com", "1", "--json"}, Out::kFile,
                              fx.work_dir(), PortsOf(fx));
  ::close(holder);
  EXPECT_EQ(ended.status, 13) << ended.err;
  json report;
  ASSERT_TRUE(OneReport(ended.out, report));
  EXPECT_EQ(report["message"], "Unexpected error on COM1");
  ASSERT_TRUE(report["port"]["failure"].is_string()) << report.dump();
  // The holder is this test process, so the expected text depends on the test binary being named
  // kavro_tests.
  EXPECT_THAT(report["port"]["failure"].get<std::string>(),
              HasSubstr("kavro_tests (pid " + std::to_string(getpid())));
  // The port must be refused before anything is sent to the modem.
  EXPECT_THAT(fx.StopModem(1).commands, ::testing::IsEmpty());
}

// A crash in the middle of the upload: the process still dies of its signal,
// but first says that the modem waits in its download mode, writes the
// trace, gives a report and removes the run's folder.
TEST(EndToEndEndings, ACrashDuringTheUploadSaysWhatItSafelyCan) {
  const struct {
    int signal_number;
    const char* name;
    bool trace_file;  // KAVRO_TRACE set; otherwise the record kept in memory
  } kCases[] = {
      {SIGSEGV, "SIGSEGV", true},
      {SIGABRT, "SIGABRT", false},
      {SIGBUS, "SIGBUS", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1, {"--pace"});
    const std::string trace = fx.work_dir() + "/../chosen.trace";
    RunOptions options;
    options.arguments = {"--yes", "--json"};
    options.capture_standard_output = true;
    // No core file; a sanitizer, where there is one, leaves these signals
    // to the program.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // ASan reads its options separated by colons, so these are added behind any inherited ones. If
    // ASan kept these signals, its own handler would end the process and the program's report
    // would be missing.
    options.environment = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                           ":handle_segv=0:handle_sigbus=0:handle_abort=0"};
    if (c.trace_file) options.environment.push_back("KAVRO_TRACE=" + trace);
    // prlimit sets the limit and then executes the program in the same process, so the signal and
    // the exit status are the program's own.
    options.command_prefix = {"/usr/bin/prlimit", "--core=0", "--"};
    fx.Start(options);
    TerminalSession& run = fx.session();
    // The signal must not be sent before this step is announced: the advice about the download
    // mode is expected only because the upload has begun.
    ASSERT_TRUE(run.WaitFor(
        [&] { return run.StandardError().find("4 Uploading flash code") != std::string::npos; },
        std::chrono::seconds(30)));
    run.Kill(c.signal_number);
    ASSERT_EQ(fx.WaitExit(), 128 + c.signal_number) << run.StandardError();

    const std::vector<std::string> crashed = LinesWith(run.StandardError(), "crashed");
    // One line only: the crash must not be reported a second time while the process goes on to die
    // of its signal.
    ASSERT_EQ(crashed.size(), 1u) << run.StandardError();
    EXPECT_THAT(crashed[0], HasSubstr(c.name));
    EXPECT_THAT(crashed[0], HasSubstr(std::string(kDownloadModeAdvice)));
    json report;
    ASSERT_TRUE(OneReport(run.StandardOutput(), report));
    EXPECT_EQ(report["status"], 128 + c.signal_number);
    EXPECT_EQ(report["status_name"], "stopped_by_signal");
    EXPECT_EQ(report["program"], "kavro-upgrade 2.0");
    EXPECT_THAT(report["message"].get<std::string>(), HasSubstr(c.name));
    ASSERT_TRUE(report["trace"].is_string()) << report.dump();
    // The report may name the trace by an absolute path or relative to the folder the program ran
    // in.
    const std::string named = report["trace"].get<std::string>();
    const std::string written =
        ReadFileBytes(named.front() == '/' ? named : fx.work_dir() + "/" + named);
    if (c.trace_file) {
      // |trace| contains "/../", so both paths are resolved before they are compared.
      EXPECT_EQ(fs::canonical(named), fs::canonical(trace));
    }
    // The command that begins the download must be in the trace, whether it was written to a
    // chosen file or kept in memory until the crash.
    EXPECT_THAT(written, HasSubstr("> AT**"));
    EXPECT_THAT(written,
                HasSubstr(std::string("crashed: signal ") + std::to_string(c.signal_number)));
    // A trace may rightly remain in the work folder, so the folder need not be empty; only names
    // of the run's own folder are ruled out.
    for (const std::string& name : fx.WorkFiles()) {
      EXPECT_THAT(name, Not(HasSubstr("kavro-upgrade."))) << "the run's folder is left";
    }
  }
}

}  // namespace
}  // namespace kavro
