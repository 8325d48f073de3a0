#include "strike.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/upgrade_fixture.h"

namespace kavro::soak {

namespace fs = std::filesystem;

ResettingRelay::ResettingRelay(uint16_t server_port) : server_port_(server_port) {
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
    pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 3, 50) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0 && (client >= 0 || reset_)) {
        close(accepted);  // one connection, and none after the reset
      } else if (accepted >= 0) {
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
  scene.Later(milliseconds(300 + scene.plan.seed % 1200), [](Scene& s) { s.main().session->Kill(SIGCONT); });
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

}  // namespace strike

}  // namespace kavro::soak
