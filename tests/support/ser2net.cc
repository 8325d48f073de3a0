/*
 * Runs ser2net on a free loopback port in front of a serial device, and offers plain loopback
 * sockets to tests. The Ser2net constructor picks a port, writes the configuration, starts the
 * process and waits for a listening socket on that port. BindLoopback finds the free ports, and
 * SocketsInState reads the kernel's socket tables for both the startup wait and Connected.
 * Functions that return a socket leave the caller to close it; LoopbackPort closes its own.
 */
#include "support/ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace kavro {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);

// A socket bound to 127.0.0.1 (or ::1) and a port the system chose.
int BindLoopback(uint16_t& port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The zeroed port field asks bind for a free port; getsockname then writes the chosen one back
  // into |storage|.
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
    // close may change errno, so the value is kept first.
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
  std::snprintf(local, sizeof local,
                ipv6 ? "00000000000000000000000001000000:%04X" : "0100007F:%04X", port);
  int count = 0;
  // The first row holds the column titles.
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

int ListenOnLoopback(uint16_t& port) {
  const int fd = BindLoopback(port);
  if (::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
  return fd;
}

// Unlike ListenOnLoopback, gives -1 on failure instead of throwing.
int ConnectToLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// kSilent listens without accepting: the kernel completes a client's connection and nothing
// answers. Otherwise the port is bound without listening, which holds it while connections are
// refused.
LoopbackPort::LoopbackPort(Kind kind) {
  fd_ = kind == kSilent ? ListenOnLoopback(port_) : BindLoopback(port_);
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Builds the text that goes inside "ssl(...)" in the accepter line. With |clientauth| the CA's
// folder goes along as authdir, which the constructor writes as an option of the connection.
Ser2netOptions TlsServer(const TestCa& ca, const std::string& name, bool clientauth) {
  Ser2netOptions options;
  options.tls =
      "key=" + ca.Key(name) + ",cert=" + ca.Cert(name) + (clientauth ? ",clientauth" : "");
  if (clientauth) options.authdir = ca.AuthDir();
  return options;
}

Ser2net::Ser2net(const std::string& device, const Ser2netOptions& options)
    : process_("kavro-ser2net"), options_(options) {
  const bool ipv6 = options_.address == "::1";
  // The port is free now; ser2net binds it a moment later. Should another
  // program take it meanwhile, ser2net fails and says so below.
  int probe = BindLoopback(port_, ipv6);
  ::close(probe);
  const std::string config_path = process_.dir() + "/ser2net.yaml";
  {
    // The inner block closes the file, so its text is written out before ser2net starts and reads
    // it.
    std::ofstream config(config_path);
    config << "connection: &modem\n"
           << "  accepter: telnet(rfc2217),"
           << (options_.tls.empty() ? "" : "ssl(" + options_.tls + "),") << "tcp,"
           << options_.address << "," << port_ << "\n"
           << "  connector: serialdev," << device << ",38400n81,local\n";
    if (!options_.authdir.empty())
      config << "  options:\n    authdir: " << options_.authdir << "\n";
  }
  process_.Start({"/usr/sbin/ser2net", "-n", "-d", "-u", "-c", config_path, "-P",
                  process_.dir() + "/ser2net.pid"},
                 "output", "output", " (scripts/deps installs ser2net)");
  if (!process_.WaitUntil([&] { return SocketsInState(port_, "0A", ipv6) > 0; }, kStartDeadline)) {
    throw std::runtime_error("ser2net did not come up on port " + std::to_string(port_) + ":\n" +
                             Output());
  }
}

Ser2net::~Ser2net() = default;

void Ser2net::Signal(int signal_number) { process_.Signal(signal_number); }

std::string Ser2net::url() const {
  const std::string host = options_.address == "::1" ? "[::1]" : options_.address;
  return (options_.tls.empty() ? "rfc2217://" : "rfc2217s://") + host + ":" + std::to_string(port_);
}

void Ser2net::Stop() {
  process_.Signal(SIGTERM);
  // With a line that takes nothing, ser2net waits for it and ignores SIGTERM.
  process_.WaitForExit(std::chrono::seconds(3));
  process_.Kill();
}

void Ser2net::Kill() { process_.Kill(); }

std::string Ser2net::Output() const { return process_.ReadFile("output"); }

// The listening socket has the same local port but is in state 0A, so it is not counted.
bool Ser2net::Connected() const {
  return SocketsInState(port_, "01", options_.address == "::1") > 0;
}

}  // namespace kavro
