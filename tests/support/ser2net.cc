#include "support/ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kavro {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

// A socket bound to 127.0.0.1 (or ::1) and a port the system chose.
int BindLoopback(uint16_t& port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind(loopback:0): ") + std::strerror(error));
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// The TCP sockets of this machine on 127.0.0.1:|port| in |state| (0A
// listening, 01 established), as /proc/net/tcp lists them; the local side
// only. Looking there opens no connection, which ser2net would answer by
// opening the line.
int SocketsInState(uint16_t port, const char* state, bool ipv6 = false) {
  std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  char local[64];
  std::snprintf(local, sizeof local, ipv6 ? "00000000000000000000000001000000:%04X" : "0100007F:%04X",
                port);
  int count = 0;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, st;
    fields >> slot >> here >> there >> st;
    if (here == local && st == state) ++count;
  }
  return count;
}

}  // namespace

LoopbackPort::LoopbackPort(Kind kind) {
  fd_ = BindLoopback(port_);
  if (kind == kSilent && ::listen(fd_, 8) != 0) {
    int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

Ser2net::Ser2net(const std::string& device, const Ser2netOptions& options) : options_(options) {
  const bool ipv6 = options_.address == "::1";
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-ser2net-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
  }
  dir_ = pattern;
  // The port is free now; ser2net binds it a moment later. Should another
  // program take it meanwhile, ser2net fails and says so below.
  int probe = BindLoopback(port_, ipv6);
  ::close(probe);
  {
    std::ofstream config(dir_ + "/ser2net.yaml");
    config << "connection: &modem\n"
           << "  accepter: telnet(rfc2217),"
           << (options_.tls.empty() ? "" : "ssl(" + options_.tls + "),") << "tcp,"
           << options_.address << "," << port_ << "\n"
           << "  connector: serialdev," << device << ",38400n81,local\n";
    if (!options_.authdir.empty()) config << "  options:\n    authdir: " << options_.authdir << "\n";
  }
  std::vector<std::string> argv_text = {"/usr/sbin/ser2net", "-n", "-d", "-u", "-c",
                                        dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"};
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/output").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(std::string("posix_spawn(") + argv[0] + "): " + std::strerror(error) +
                             " (scripts/deps installs ser2net)");
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (SocketsInState(port_, "0A", ipv6) == 0) {
    Reap(false);
    if (pid_ < 0 || std::chrono::steady_clock::now() > deadline) {
      std::string output = Output();
      Kill();
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("ser2net did not come up on port " + std::to_string(port_) + ":\n" +
                               output);
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

Ser2net::~Ser2net() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Ser2net::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

std::string Ser2net::url() const {
  const std::string host = options_.address == "::1" ? "[::1]" : options_.address;
  return (options_.tls.empty() ? "rfc2217://" : "rfc2217s://") + host + ":" +
         std::to_string(port_);
}

void Ser2net::Reap(bool block) {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_ || (done < 0 && errno == ECHILD)) pid_ = -1;
}

void Ser2net::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // With a line that takes nothing, ser2net waits for it and ignores SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    Reap(false);
    if (pid_ > 0) std::this_thread::sleep_for(kPollStep);
  }
  Kill();
}

void Ser2net::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(true);
}

std::string Ser2net::Output() const {
  std::ifstream in(dir_ + "/output");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Ser2net::Connected() const {
  return SocketsInState(port_, "01", options_.address == "::1") > 0;
}

}  // namespace kavro
