/*
 * Spreads the runs over forked workers and gathers their results in the parent. A worker turns
 * each result into a line with Encode and writes it to its own pipe; the parent polls the pipes,
 * cuts the bytes at newlines and reports what Decode makes of them. Encode and Decode must agree
 * on field order and escapes.
 */
#include "jobs.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kavro::soak {

std::string Encode(const RunResult& o) {
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      // A newline ends a record and a tab ends a field, so neither may stay in the text; a tab
      // becomes a space for good.
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\t') {
        out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string faults;
  // A star marks a fault that struck: faults 3 and 12, of which only 3 struck, give "3* 12".
  for (size_t f = 0; f < o.faults.size(); ++f) {
    faults += (faults.empty() ? "" : " ") + std::to_string(o.faults[f]) +
              (f < o.struck.size() && o.struck[f] ? "*" : "");
  }
  std::string statuses;
  for (int status : o.statuses) statuses += (statuses.empty() ? "" : " ") + std::to_string(status);
  std::string line = std::to_string(o.seed) + "\t" + faults + "\t" + statuses + "\t" +
                     (o.skipped ? "1" : "0") + "\t" + escape(o.note);
  for (const std::string& b : o.broken) line += "\t" + escape(b);
  return line + "\n";
}

RunResult Decode(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  auto unescape = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        out += text[i + 1] == 'n' ? '\n' : text[i + 1];
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  // The words of a field, in turn.
  auto words = [](const std::string& field, auto each) {
    for (size_t from = 0; from < field.size();) {
      size_t space = field.find(' ', from);
      each(field.substr(from, space - from));
      if (space == std::string::npos) break;
      from = space + 1;
    }
  };
  RunResult o;
  // The note's field is written even when empty, so a whole line has at least five fields.
  if (fields.size() < 5) return o;
  o.seed = std::stoull(fields[0]);
  words(fields[1], [&](const std::string& word) {
    // The number ends at the star, so "3*" reads as 3.
    o.faults.push_back(std::stoul(word));
    o.struck.push_back(word.ends_with('*'));
  });
  words(fields[2], [&](const std::string& word) { o.statuses.push_back(std::stoi(word)); });
  o.skipped = fields[3] == "1";
  o.note = unescape(fields[4]);
  for (size_t i = 5; i < fields.size(); ++i) o.broken.push_back(unescape(fields[i]));
  return o;
}

bool RunJobs(uint64_t runs, uint64_t seed, int jobs,
             const std::function<RunResult(uint64_t seed)>& run_one,
             const std::function<void(RunResult result)>& report) {
  std::vector<std::pair<pid_t, int>> workers;
  for (int job = 0; job < jobs; ++job) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      // With 4 jobs, job 1 takes runs 1, 5, 9 and so on.
      for (uint64_t i = static_cast<uint64_t>(job); i < runs; i += static_cast<uint64_t>(jobs)) {
        std::string line = Encode(run_one(seed + i));
        if (write(pipe_fds[1], line.data(), line.size()) < 0) break;
      }
      // Skips the exit handlers and unflushed stdio buffers copied from the parent.
      _exit(0);
    }
    // Closed before the next fork, so no later worker inherits this write end and read can return
    // 0 once this worker exits.
    close(pipe_fds[1]);
    workers.emplace_back(pid, pipe_fds[0]);
  }

  std::vector<std::string> partial(workers.size());
  size_t open_pipes = workers.size();
  while (open_pipes > 0) {
    std::vector<pollfd> fds;
    // A finished worker keeps its place with a descriptor of -1, which poll ignores, so fds[w]
    // still matches workers[w].
    for (auto& [pid, fd] : workers) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (size_t w = 0; w < workers.size(); ++w) {
      if (workers[w].second < 0 || (fds[w].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(workers[w].second, buffer, sizeof buffer);
      if (n <= 0) {
        close(workers[w].second);
        workers[w].second = -1;
        --open_pipes;
        continue;
      }
      partial[w].append(buffer, static_cast<size_t>(n));
      // A read may end inside a line; the rest waits in partial for its newline.
      for (size_t end; (end = partial[w].find('\n')) != std::string::npos;) {
        RunResult result = Decode(partial[w].substr(0, end));
        partial[w].erase(0, end + 1);
        report(std::move(result));
      }
    }
  }
  for (auto& [pid, fd] : workers) waitpid(pid, nullptr, 0);
  return true;
}

}  // namespace kavro::soak
