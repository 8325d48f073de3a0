/*
 * Starts dnsmasq as a child with a hosts file as its only source of names, and stops it in the
 * destructor. The constructor polls Listening, which looks for the socket in /proc/net/udp, until
 * it shows up or ten seconds pass. InMountNamespace makes the command prefix that puts a program's
 * resolver files in place.
 */
#include "support/name_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/spawned.h"

extern char** environ;

namespace kavro {

// Process id 4660 (0x1234) gives 127.|base|.18.161. The last part stays within 1 to 250, clear of
// 0 and 255.
std::string LoopbackAddress(int base) {
  const int pid = static_cast<int>(::getpid());
  return "127." + std::to_string(base) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(1 + pid % 250);
}

// sh takes the first argument after the script as $0 and the rest as "$@", so appending
// {"/bin/ls", "-l"} runs /bin/ls -l. The && chain runs nothing unless both mounts succeed.
std::vector<std::string> InMountNamespace(const std::string& resolv_conf,
                                          const std::string& hosts) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
          "mount --bind '" + resolv_conf + "' /etc/resolv.conf && mount --bind '" + hosts +
              "' /etc/hosts && exec \"$0\" \"$@\""};
}

// Tries unshare for real, since root in a container may be refused a new mount namespace.
bool CanServeNames() {
  return ::geteuid() == 0 && ::access("/usr/sbin/dnsmasq", X_OK) == 0 &&
         std::system("/usr/bin/unshare -m true 2>/dev/null") == 0;
}

NameServer::NameServer(const std::string& dir, const std::string& address, const std::string& hosts)
    : address_(address), log_(dir + "/dnsmasq.log") {
  {
    std::ofstream out(dir + "/dns-hosts");
    out << hosts;
  }
  // --keep-in-foreground keeps dnsmasq in the spawned process, so that pid_ is the one to signal.
  std::vector<std::string> argv_text = {"/usr/sbin/dnsmasq",
                                        "--keep-in-foreground",
                                        "--conf-file=/dev/null",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--addn-hosts=" + dir + "/dns-hosts",
                                        "--local=/#/",
                                        "--listen-address=" + address,
                                        "--bind-interfaces",
                                        "--port=53",
                                        "--user=root",
                                        "--pid-file=" + dir + "/dnsmasq.pid",
                                        "--log-queries",
                                        "--log-facility=" + log_};
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && !Listening() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NameServer::~NameServer() {
  // A pid_ of -1 must not reach kill, which would then signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!ReapWithin(pid_, std::chrono::seconds(10))) KillAndReap(pid_, "dnsmasq");
}

bool NameServer::Listening() const {
  std::ifstream table("/proc/net/udp");
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(address_.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char local[32];
  std::snprintf(local, sizeof local, "%02X%02X%02X%02X:0035", d, c, b, a);
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(local) != std::string::npos) return true;
  }
  return false;
}

std::string NameServer::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavro
