/*
 * Owns one child process and the temporary folder that holds its output. Start launches the child,
 * the two waits poll it, and Reap is the one place that collects its exit status and clears pid_.
 * A pid_ of zero or less means there is no child, which makes Signal and Kill harmless to repeat.
 */
#include "support/spawned.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavro {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

Spawned::Spawned(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so |pattern| holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
  }
  dir_ = pattern;
}

Spawned::~Spawned() {
  // The child must be gone before its folder is removed, or it could still write there. The
  // error_code form keeps remove_all from throwing filesystem errors out of a destructor.
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Spawned::Start(std::vector<std::string> argv_text, const std::string& out,
                    const std::string& err, const std::string& hint) {
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/" + out).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err == out) {
    // Sharing one open file gives both streams one offset. Opening the file twice would let each
    // overwrite the other's text.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/" + err).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // posix_spawn returns the error number itself, and argv[0] must be a path because PATH is not
  // searched.
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("posix_spawn(") + argv[0] + "): " + std::strerror(error) +
                             hint);
  }
}

bool Spawned::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    // A child that has exited cannot become ready, so the wait ends without using up the deadline.
    if (Reap(false) || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool Spawned::WaitForExit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// True means that no child is left to wait for; false, that it still runs or waitpid failed
// otherwise. ECHILD also counts as gone but leaves status_ unchanged.
bool Spawned::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (!(done < 0 && errno == ECHILD)) {
    return false;
  }
  // Once reaped, the id may be given to another process, so it is forgotten here.
  pid_ = -1;
  return true;
}

void Spawned::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

void Spawned::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(true);
}

// A file that cannot be opened gives an empty string.
std::string Spawned::ReadFile(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavro
