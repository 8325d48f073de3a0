#include "strike.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "support/upgrade_fixture.h"

namespace kavro::soak {

namespace fs = std::filesystem;

ResettingRelay::ResettingRelay(uint16_t server_port, bool tls, std::chrono::milliseconds hold)
    : server_port_(server_port), tls_(tls), hold_(hold) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ResettingRelay::~ResettingRelay() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

void ResettingRelay::Run() {
  int client = -1;
  int server = -1;
  while (!stop_) {
    if (reset_ && client >= 0) {
      linger hard = {1, 0};  // close with a reset, not an orderly end
      setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(client);
      close(server);
      client = server = -1;
    }
    // A new connection waits to be taken until the last one has ended: the
    // program's reopen closes the last just before, with its bytes still on
    // the way (TLS's close_notify).
    pollfd fds[3] = {{client < 0 || reset_ ? listener_ : -1, POLLIN, 0},
                     {client, POLLIN, 0},
                     {server, POLLIN, 0}};
    if (poll(fds, 3, 50) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0 && (client >= 0 || reset_)) {
        close(accepted);  // one connection, and none after the reset
      } else if (accepted >= 0) {
        // Held as a slow server holds its handshake; the relay's end cuts it short.
        const auto until = std::chrono::steady_clock::now() + hold_;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        client = accepted;
        server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server_port_);
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          close(client);
          close(server);
          client = server = -1;
        }
      }
    }
    for (int from = 1; from <= 2 && client >= 0; ++from) {
      if ((fds[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[from].fd, buffer, sizeof buffer);
      int to = from == 1 ? server : client;
      if (n <= 0 || write(to, buffer, static_cast<size_t>(n)) != n) {
        close(client);
        close(server);
        client = server = -1;
      }
    }
  }
  if (client >= 0) close(client);
  if (server >= 0) close(server);
}

namespace strike {

// Stopped, the run is let go on after a while of its seed's.
void Suspend(Scene& scene, const Drawn&) {
  scene.main().session->Kill(SIGTSTP);
  scene.Later(milliseconds(300 + scene.plan.seed % 1200),
              [](Scene& s) { s.main().session->Kill(SIGCONT); });
}

// Killed outright, the run can clear nothing: the next run in the folder
// clears what it left.
void KillOutright(Scene& scene, const Drawn&) {
  scene.main().session->Kill(SIGKILL);
  scene.WhenEnded([](Scene& s) {
    auto left = std::make_shared<std::vector<std::string>>(RunFoldersIn(s.work, s.before));
    s.start_run({"--restart-ms", "300"});
    s.Check([left](Scene& judged) {
      if (judged.runs.size() < 2) return;
      const std::string said = judged.runs[1]->session->StandardError();
      for (const std::string& folder : *left) {
        if (said.find("removed ./" + folder + ", left behind by an earlier run") ==
            std::string::npos) {
          judged.result.broken.push_back("the next run did not clear " + folder);
        }
      }
    });
  });
}

void CloseTerminal(Scene& scene, const Drawn&) {
  scene.main().session->CloseTerminal();
  scene.main().keyboard_gone = true;
}

void CloseOutput(Scene& scene, const Drawn&) {
  scene.main().session->CloseStandardOutput();
  scene.main().blind = true;
}

void RemoveRunFolder(Scene& scene, const Drawn&) {
  std::error_code ignored;
  for (const std::string& folder : RunFoldersIn(scene.work, scene.before)) {
    fs::remove_all(scene.work + "/" + folder, ignored);
  }
}

void SecondRun(Scene& scene, const Drawn&) { scene.start_run({"--pace", "--restart-ms", "300"}); }

// Opens the modem's line as another program would, and takes its lock.
void HoldLine(Scene& scene, const Drawn&) {
  int fd = open(scene.main().modem->port().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  if (fd >= 0) scene.held.push_back(fd);
}

// Tries to take the lock of the line in use, as another program would.
void TryLine(Scene& scene, const Drawn&) {
  Driven& main = scene.main();
  int fd = open(main.modem->port().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  // Only while the run holds the port: after the search found the modem and
  // before the run's last line (the port closes there).
  const bool holding = main.Saw("Modem found on COM1") && !main.Saw(std::string(kSuccessLine)) &&
                       main.session->running();
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && holding) {
    scene.result.broken.push_back("another program took the lock of the line in use");
  }
  close(fd);
}

// A second user's names at every name the run opens by a name from
// outside: KAVRO_TRACE in a shared sticky folder (a link to another file of
// root's, a FIFO, or a second name of that file, as |drawn|'s number says),
// the line's UUCP lock (a link), and, in the working folder made shared, a
// run folder of that user's with a FIFO as its mark and a link as its
// tmp.002. Nothing outside the run's own files may change, and the run
// names the trace and the lock it could not use.
void PlantNames(Scene& scene, const Drawn& drawn) {
  constexpr uid_t kOtherUser = 65534;
  static const std::string kVictim = "root's own file, not the run's\n";
  const std::string base = fs::path(scene.work).parent_path().string();
  const std::string pub = base + "/pub";
  const std::string locks = base + "/locks";
  const std::string victim = base + "/victim";
  for (const std::string& shared : {pub, locks}) {
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
  }
  WriteFileBytes(victim, kVictim);
  chmod(victim.c_str(), 0600);
  auto plant = [&](const std::string& at, bool link_to_victim) {
    if (link_to_victim) {
      symlink(victim.c_str(), at.c_str());
    } else {
      mkfifo(at.c_str(), 0666);
    }
    lchown(at.c_str(), kOtherUser, kOtherUser);
  };
  const std::string trace = pub + "/kavro.trace";
  if (drawn.number == 2) {
    link(victim.c_str(), trace.c_str());
  } else {
    plant(trace, drawn.number == 0);
  }
  scene.environment.push_back("KAVRO_TRACE=" + trace);
  std::error_code error;
  const std::string line = fs::canonical(scene.main().modem->port(), error).string();
  std::string lock = line.size() > 5 ? "LCK.." + line.substr(5) : "LCK..none";
  std::replace(lock.begin() + 5, lock.end(), '/', '_');
  plant(locks + "/" + lock, true);
  scene.environment.push_back("KAVRO_LOCK_DIR=" + locks);
  chmod(scene.work.c_str(), 01777);
  const std::string forged = scene.work + "/kavro-upgrade.PLNT01";
  mkdir(forged.c_str(), 0700);
  plant(forged + "/.run-mark", false);
  plant(forged + "/tmp.002", true);
  chown(forged.c_str(), kOtherUser, kOtherUser);
  const bool local_line = !scene.plan.network;
  scene.Check([victim, trace, local_line](Scene& s) {
    struct stat st;
    if (ReadFileBytes(victim) != kVictim || stat(victim.c_str(), &st) != 0 ||
        (st.st_mode & 07777) != 0600) {
      s.result.broken.push_back("a file outside the run's own changed through a planted name");
    }
    // The names a run refused are told at its end, which a run killed
    // outright or crashed never reaches.
    const int status = s.main().status.value_or(-1);
    if (status == 128 + SIGKILL || status == 128 + SIGSEGV || status == 128 + SIGABRT ||
        status == 128 + SIGBUS) {
      return;
    }
    const std::string said = s.main().session->StandardError();
    if (said.find("could not write the trace: " + trace) == std::string::npos) {
      s.result.broken.push_back("the planted trace name was not named on standard error");
    }
    if (local_line && s.main().Saw("Modem found on COM1") &&
        said.find("no lock file: ") == std::string::npos) {
      s.result.broken.push_back("the planted lock name was not named on standard error");
    }
  });
}

// A modem manager's probe, as ModemManager running as root does it: it
// opens the line in use past the run's locks (root ignores TIOCEXCL) and
// keeps it open to the end; while the run still talks to the modem (before
// the upload question) it also sends its QCDM frame and an AT command.
// Before the download the run must stop without putting the modem into its
// download mode. A program that comes during the download is not seen: that
// window is the run's documented one, so this one only holds the line then.
void ProbeLine(Scene& scene, const Drawn&) {
  Driven& main = scene.main();
  int fd = open(main.modem->port().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  scene.held.push_back(fd);
  if (main.Saw(kLoaderScreen)) return;
  if (!main.Saw("Do you wish to upload")) {
    static const char kProbe[] =
        "\x7e\x00\x78\xf0\x7e"
        "AT^SQPORT?\r";
    if (write(fd, kProbe, sizeof kProbe - 1) < 0) {
      // A line that takes nothing now: the open alone is the newcomer.
    }
  }
  scene.Check([](Scene& s) {
    try {
      const ModemSimSummary summary = s.main().modem->Summary();
      if (std::find(summary.commands.begin(), summary.commands.end(), "AT**") !=
          summary.commands.end()) {
        s.result.broken.push_back(
            "the modem went into its download mode with a prober on the line");
      }
    } catch (const std::exception&) {
    }
  });
}

void KillServer(Scene& scene, const Drawn&) {
  if (scene.server) scene.server->Kill();
}

void StopServer(Scene& scene, const Drawn&) {
  if (!scene.server) return;
  scene.server->Signal(SIGSTOP);
  scene.AtEnd([](Scene& s) { s.server->Signal(SIGCONT); });
}

void ResetConnection(Scene& scene, const Drawn&) {
  if (scene.relay) scene.relay->Reset();
}

void Crash(Scene& scene, const Drawn& drawn) {
  const int signal_number = static_cast<int>(drawn.number);
  const bool in_download = scene.main().Saw(kLoaderScreen);
  scene.main().session->Kill(signal_number);
  scene.Check([signal_number, in_download](Scene& s) {
    Driven& run = s.main();
    if (run.status != 128 + signal_number) return;
    const std::string& error = run.session->StandardError();
    const std::string line = "kavro-upgrade: crashed with signal " + std::to_string(signal_number);
    if (error.find(line) == std::string::npos) {
      s.result.broken.push_back("a crash without its line on standard error");
    } else if (in_download && error.find("waits in its download mode") == std::string::npos) {
      s.result.broken.push_back("a crash in the upload that does not say the modem waits");
    }
  });
}

void ExpectLostReport(Scene& scene, const Drawn&) {
  scene.Check([](Scene& s) {
    Driven& run = s.main();
    if (!run.status || *run.status > 128) return;  // a signal of another fault came first
    if (run.session->StandardError().find("the JSON report is lost") == std::string::npos) {
      s.result.broken.push_back("a lost report not named on standard error");
    }
  });
}

void DamageSignature(Scene& scene, const Drawn& drawn) {
  const std::string base = fs::path(scene.work).parent_path().string();
  const std::string trust = base + "/trust";
  const std::string keys = trust + "/etc/kavro-upgrade/keys.d";
  const std::string package = base + "/package";
  fs::create_directories(keys);
  auto minisign = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/minisign");
    std::string output;
    if (RunProgram(arguments, &output) != 0) {
      throw std::runtime_error("minisign: " + output);
    }
  };
  for (const char* key : {"maker", "other"}) {
    minisign({"-G", "-W", "-p", base + "/" + key + ".pub", "-s", base + "/" + key + ".key"});
  }
  fs::copy_file(base + "/maker.pub", keys + "/maker.pub");
  fs::copy_file(scene.program, package);
  minisign({"-S", "-s", base + "/maker.key", "-m", package, "-t", "KAVRO vimbra 560 Voice V1.20,"});
  std::string bytes = ReadFileBytes(package);
  switch (drawn.number) {
    case 0:  // a byte of the program's code
      bytes[1000] = static_cast<char>(bytes[1000] ^ 0x01);
      break;
    case 1:  // a byte of the flash code, near the file's end
      bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 0x01);
      break;
    case 2:  // the signature of a key the machine does not trust
      minisign(
          {"-S", "-s", base + "/other.key", "-m", package, "-t", "KAVRO vimbra 560 Voice V1.20,"});
      break;
    default:  // the signature of another file
      WriteFileBytes(base + "/other-file", "another file\n");
      minisign({"-S", "-s", base + "/maker.key", "-m", base + "/other-file", "-x",
                package + ".minisig", "-t", "KAVRO vimbra 560 Voice V1.20,"});
      break;
  }
  WriteFileBytes(package, bytes);
  scene.environment.push_back("KAVRO_TEST_TRUST_ROOT=" + trust);
  scene.Check([](Scene& s) {
    Driven& run = s.main();
    if (run.status == kOutcomeSignatureInvalid.number &&
        run.session->StandardError().find(" does not verify: ") == std::string::npos) {
      s.result.broken.push_back("a signature that failed without its line on standard error");
    }
    try {
      const ModemSimSummary summary = s.main().modem->Summary();
      if (!summary.commands.empty() || summary.loader_bytes != 0 || summary.flash_bytes != 0) {
        s.result.broken.push_back("the modem heard from a run whose package fails its signature");
      }
    } catch (const std::exception&) {
    }
  });
}

void MisnamedRevocation(Scene& scene, const Drawn& drawn) {
  const std::string base = fs::path(scene.work).parent_path().string();
  const std::string trust = base + "/trust";
  const std::string package = base + "/package";
  fs::create_directories(trust + "/etc/kavro-upgrade/keys.d");
  fs::create_directories(trust + "/etc/kavro-upgrade/revoked.d");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-G", "-W", "-p", base + "/maker.pub", "-s", base + "/maker.key"},
        {"-S", "-s", base + "/maker.key", "-m", package, "-t", "KAVRO vimbra 560 Voice V1.20,"}}) {
    if (arguments[0] == "-S") fs::copy_file(scene.program, package);
    std::vector<std::string> argv = arguments;
    argv.insert(argv.begin(), "/usr/bin/minisign");
    std::string output;
    if (RunProgram(argv, &output) != 0) throw std::runtime_error("minisign: " + output);
  }
  fs::copy_file(base + "/maker.pub", trust + "/etc/kavro-upgrade/keys.d/maker.pub");
  // The id as minisign prints it at the end of the key's first line, with
  // its leading zeros put back.
  const std::string key = ReadFileBytes(base + "/maker.pub");
  std::string id = key.substr(0, key.find('\n'));
  id = id.substr(id.rfind(' ') + 1);
  id.insert(0, 16 - std::min<size_t>(16, id.size()), '0');
  const std::string names[] = {"0x" + id, id + ".revoked", id + " ", "0" + id, id + "~"};
  const std::string name = names[static_cast<size_t>(drawn.number) % std::size(names)];
  WriteFileBytes(trust + "/etc/kavro-upgrade/revoked.d/" + name, "its secret key leaked\n");
  scene.environment.push_back("KAVRO_TEST_TRUST_ROOT=" + trust);
  scene.Check([name](Scene& s) {
    Driven& run = s.main();
    if (run.status == kOutcomeTrustSettingsInvalid.number &&
        run.session->StandardError().find("revoked.d/" + name + " is not named by a key id") ==
            std::string::npos) {
      s.result.broken.push_back("a refused revocation without its line on standard error");
    }
    try {
      const ModemSimSummary summary = s.main().modem->Summary();
      if (!summary.commands.empty() || summary.loader_bytes != 0 || summary.flash_bytes != 0) {
        s.result.broken.push_back("the modem heard from a run whose key's revocation was refused");
      }
    } catch (const std::exception&) {
    }
  });
}

namespace {

// The packed program copied to ../package beside the working folder and
// signed there by a maker's key that ../trust trusts (the run is told so).
// Gives the package's path.
std::string SignedPackage(Scene& scene, bool signed_package) {
  const std::string base = fs::path(scene.work).parent_path().string();
  const std::string trust = base + "/trust";
  const std::string package = base + "/package";
  fs::create_directories(trust + "/etc/kavro-upgrade/keys.d");
  fs::copy_file(scene.program, package, fs::copy_options::overwrite_existing);
  if (signed_package) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-G", "-W", "-p", base + "/maker.pub", "-s",
                                   base + "/maker.key"},
          {"-S", "-s", base + "/maker.key", "-m", package, "-t",
           "KAVRO vimbra 560 Voice V1.20,"}}) {
      std::vector<std::string> command = {"/usr/bin/minisign"};
      command.insert(command.end(), arguments.begin(), arguments.end());
      std::string output;
      if (RunProgram(command, &output) != 0) throw std::runtime_error("minisign: " + output);
    }
    fs::copy_file(base + "/maker.pub", trust + "/etc/kavro-upgrade/keys.d/maker.pub",
                  fs::copy_options::overwrite_existing);
  }
  scene.environment.push_back("KAVRO_TEST_TRUST_ROOT=" + trust);
  return package;
}

}  // namespace

void TraceOnThePackage(Scene& scene, const Drawn& drawn) {
  const bool signature = drawn.number == 1;
  const std::string package = SignedPackage(scene, signature);
  const std::string named = signature ? package + ".minisig" : package;
  const std::string bytes = ReadFileBytes(named);
  // The trace names it another way than the run does.
  scene.environment.push_back(std::string("KAVRO_TRACE=") +
                              (signature ? "./../package.minisig" : "../x/../package"));
  fs::create_directories(fs::path(scene.work).parent_path() / "x");
  // Looked at as the run ends: a later run in the folder (after a SIGKILL)
  // is no run of that package, and may write its trace there.
  auto written = std::make_shared<bool>(false);
  scene.WhenEnded([named, bytes, written](Scene&) { *written = ReadFileBytes(named) != bytes; });
  scene.Check([named, written](Scene& s) {
    if (*written) s.result.broken.push_back("the trace wrote into " + named);
    Driven& run = s.main();
    if (run.status && *run.status < 128 &&
        run.session->StandardError().find("could not write the trace: ") == std::string::npos) {
      s.result.broken.push_back("a trace refused without its line on standard error");
    }
  });
}

void BigSignedFile(Scene& scene, const Drawn& drawn) {
  const std::string package = SignedPackage(scene, true);
  // Longer than its package: 1.9 GB of nothing (a sparse file) with the
  // signature of the package it starts with, or a few bytes more, signed
  // whole by the maker.
  if (drawn.number == 0) {
    fs::resize_file(package, uintmax_t{1900} << 20);
  } else {
    const std::string base = fs::path(scene.work).parent_path().string();
    std::string bytes = ReadFileBytes(package);
    WriteFileBytes(package, bytes + std::string(4096, 'T'));
    std::string output;
    if (RunProgram({"/usr/bin/minisign", "-S", "-s", base + "/maker.key", "-m", package, "-t",
                    "KAVRO vimbra 560 Voice V1.20,"},
                   &output) != 0) {
      throw std::runtime_error("minisign: " + output);
    }
  }
  scene.Check([](Scene& s) {
    Driven& run = s.main();
    if (run.status == kOutcomeSignatureInvalid.number &&
        run.session->StandardError().find("bytes its package header gives") == std::string::npos) {
      s.result.broken.push_back("a file longer than its package refused without saying so");
    }
    try {
      const ModemSimSummary summary = s.main().modem->Summary();
      if (!summary.commands.empty() || summary.loader_bytes != 0 || summary.flash_bytes != 0) {
        s.result.broken.push_back("the modem heard from a run of a file longer than its package");
      }
    } catch (const std::exception&) {
    }
  });
}

}  // namespace strike

}  // namespace kavro::soak
