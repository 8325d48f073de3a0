/*
 * Runs a helper program in a temporary folder of its own and takes its end. The constructor makes
 * the folder, Start launches the program with its output going to files there, and the waits poll
 * with waitpid for as long as pid_ is positive. Reap and Kill both store the status and set pid_
 * to -1, so that nothing later signals a number the system may have given to another process. The
 * destructor kills first and removes the folder afterwards.
 */
#include "support/spawned.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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

extern char** environ;

namespace kavro {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

// Looks before it checks the clock, so that a child already gone is taken even with a deadline of
// zero.
bool ReapWithin(pid_t pid, std::chrono::milliseconds deadline, int* status) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      if (status != nullptr) *status = raw;
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return true;  // no child of ours (ECHILD): nothing to wait for
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool KillAndReap(pid_t pid, const std::string& name, int* status) {
  ::kill(pid, SIGKILL);
  if (ReapWithin(pid, kKillDeadline, status)) return true;
  std::fprintf(
      stderr, "note: %s (pid %d) has not ended %lld s after SIGKILL (%s); its end is taken later\n",
      name.c_str(), static_cast<int>(pid), static_cast<long long>(kKillDeadline.count()),
      WaitState(pid).c_str());
  // The thread holds only a copy of the number, so it may outlive the caller; without its wait the
  // child would stay a zombie once it ended.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return false;
}

std::string WaitState(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "gone";
  // The state follows the name, which is in parentheses and may hold any byte.
  const size_t close = line.rfind(')');
  // The last parenthesis counts: in "7 (a) b) S 1" the state sits two bytes past it, which gives
  // S.
  const std::string state =
      close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2, 1) : "?";
  std::ifstream wchan_file(proc + "/wchan");
  std::string wchan;
  std::getline(wchan_file, wchan);
  return "state " + state + (wchan.empty() || wchan == "0" ? "" : ", waiting in " + wchan);
}

Spawned::Spawned(const std::string& prefix) : prefix_(prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
  }
  dir_ = pattern;
}

Spawned::~Spawned() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Spawned::Start(std::vector<std::string> argv_text, const std::string& out,
                    const std::string& err, const std::string& hint) {
  std::vector<char*> argv;
  // The pointers lead into argv_text, this call's own copy, which lives until posix_spawn has
  // returned.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/" + out).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Two separate opens would each have an offset of their own and overwrite one another's text; a
  // duplicate shares the offset.
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/" + err).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // posix_spawn gives its error as the result, not in errno, and takes argv[0] as a path without a
  // search of PATH.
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

bool Spawned::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // A child that is not ours to wait for counts as ended too, with status_ left as it was.
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (!(done < 0 && errno == ECHILD)) {
    return false;
  }
  pid_ = -1;
  return true;
}

void Spawned::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

void Spawned::Kill() {
  if (pid_ <= 0) return;
  int status = 0;
  if (KillAndReap(pid_, prefix_, &status)) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Cleared even when the child is still there: the thread of KillAndReap takes its end from here
  // on.
  pid_ = -1;
}

std::string Spawned::ReadFile(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kavro
