// Behaves as the real modem does, so that the program is tested against a modem
// and not against itself.
#include "modem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "note.h"
#include "platform/files/named_file.h"

namespace modem_sim {
namespace {

// A command line longer than this is refused with "ERROR".
constexpr size_t kLongestCommand = 64;
// What a modem's line noise looks like ahead of an answer; no CR, no LF.
constexpr char kJunk[] = "\xfe\x1b#~\x7f";

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

bool SpokenLineRate(uint32_t line_rate) {
  switch (line_rate) {
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
      return true;
    default:
      return false;
  }
}

Modem::Modem(const Options& options)
    : options_(options), version_(options.version), answering_(!options.no_answer) {}

Modem::~Modem() { Finish(); }

// Takes the chunk byte by byte and looks at the state anew each time, because one byte can change
// what the next one means: the CR of AT** turns the rest of the chunk into loader data. The result
// falls short of |size| only when a break leaves bytes untaken, in kStoppedReading or kHungUp.
size_t Modem::Receive(const uint8_t* data, size_t size, uint32_t line_rate, TimePoint start,
                      TimePoint end) {
  // Each byte's moment on the line, spread evenly over the chunk.
  auto at = [&](size_t i) {
    // Multiplies before it divides, so that the share is not cut to zero: four bytes over 4 ms
    // fall at 0, 1, 2 and 3 ms. |size| cannot be 0 here, as the loop calls this only with i <
    // size.
    return start + (end - start) * static_cast<int64_t>(i) / static_cast<int64_t>(size);
  };
  size_t i = 0;
  while (i < size) {
    if (state_ == State::kCommand) {
      TakeCommandByte(data[i], line_rate, at(i));
      ++i;
      continue;
    }
    if (state_ == State::kRestarting || state_ == State::kSilent) {
      ++i;  // nobody listens
      continue;
    }
    if (state_ != State::kLoader && state_ != State::kFlash) break;
    // Tested before the byte is taken, so a byte past the limit is left out of the returned count.
    if (state_ == State::kFlash && FlashLimitReached()) break;
    uint8_t byte = data[i];
    if (drop_lf_) {
      drop_lf_ = false;
      if (byte == '\n') {  // the rest of the AT** line, not the loader's
        ++i;
        continue;
      }
    }
    if (!image_.started()) image_start_ = at(i);
    SrecordImage::Took took = image_.Take(byte);
    if (took == SrecordImage::Took::kClosedBefore) {
      // Moves the state on in every case, so the same byte, still at i, is judged under the new
      // state and cannot loop here.
      CloseImage(line_rate, at(i));
      continue;  // the byte belongs to what follows
    }
    save_buffer_.push_back(static_cast<char>(byte));
    (state_ == State::kLoader ? stats_.loader_bytes : stats_.flash_bytes) = image_.bytes();
    ++i;
    // The closing record's line may still be followed by more of its line
    // end, blanks or a Ctrl-Z: the image is done once the line falls quiet
    // or something else comes.
    if (took == SrecordImage::Took::kClosed || took == SrecordImage::Took::kTail) {
      line_rate_ = line_rate;
      last_image_byte_ = at(i);
      // Each further tail byte moves the deadline on: a closing record at 100 ms and its LF at 101
      // ms let Tick close the image from 131 ms.
      tail_until_ = last_image_byte_ + kTailQuiet;
    }
  }
  FlushSaved();
  if (state_ == State::kCommand) QueueEcho(line_rate, end);
  return i;
}

void Modem::Ignore(size_t size, uint32_t line_rate) {
  stats_.ignored_bytes += size;
  // Garbage spoils the command line in progress.
  line_.clear();
  line_overflow_ = false;
  Note("ignored " + std::to_string(size) + " bytes at " + std::to_string(line_rate) + " bit/s (" +
       std::to_string(stats_.ignored_bytes) + " in all)");
}

void Modem::Tick(TimePoint now) {
  // Closing comes before the restart test, so with --restart-ms 0 a single call can both close the
  // flash code and finish the restart.
  if ((state_ == State::kLoader || state_ == State::kFlash) && image_.closed() &&
      now >= tail_until_) {
    CloseImage(line_rate_, now);
  }
  if (state_ == State::kRestarting && now >= restart_end_) {
    state_ = State::kCommand;
    // The new firmware names the version its code carries.
    if (!options_.keep_version) {
      version_ = flashed_version_.empty() ? options_.new_version : flashed_version_;
    }
    restarted_ = true;
    restart_tries_ = 0;
    // With --restart-after-tries 3 this is false, and Command stays silent for two ATZ and answers
    // the third; 0 and 1 both answer from the start.
    answering_ = !options_.no_answer && options_.restart_after_tries <= 1;
    line_.clear();
    line_overflow_ = false;
    Note("restarted with firmware V" + version_);
  }
  // Receive tests the limit only ahead of a byte, so a chunk that ends right on it changes the
  // state here.
  if (state_ == State::kFlash) FlashLimitReached();
}

std::optional<TimePoint> Modem::NextEvent() const {
  if (state_ == State::kRestarting) return restart_end_;
  if ((state_ == State::kLoader || state_ == State::kFlash) && image_.closed()) {
    return tail_until_;
  }
  return std::nullopt;
}

bool Modem::InTransfer() const {
  // Once the closing record is in, the quiet wait for the rest of its line
  // is no transfer time.
  return (state_ == State::kLoader || state_ == State::kFlash) && image_.started() &&
         !image_.closed();
}

ModemStats Modem::stats() const {
  // CloseImage has already added a finished image's records to stats_, while image_ keeps them
  // until the next StartImage. In kRestarting and kSilent nothing is added here, as those records
  // would count twice.
  ModemStats stats = stats_;
  if (state_ == State::kLoader || state_ == State::kFlash || state_ == State::kStoppedReading ||
      state_ == State::kHungUp) {
    stats.records += image_.records();
    stats.bad_records += image_.bad_records();
  }
  return stats;
}

// Flushes before it closes and then sets save_fd_ to -1, so a second call, such as the
// destructor's after an explicit one, finds nothing to do.
void Modem::Finish() {
  FlushSaved();
  if (save_fd_ >= 0) {
    ::close(save_fd_);
    save_fd_ = -1;
  }
}

void Modem::TakeCommandByte(uint8_t byte, uint32_t line_rate, TimePoint now) {
  if (answering_ && options_.echo) echo_.push_back(static_cast<char>(byte));
  switch (byte) {
    case '\r': {
      std::string line = std::move(line_);
      bool overflow = line_overflow_;
      line_.clear();
      line_overflow_ = false;
      // The echo goes into output_ before Command can add the answer, so the two are queued in
      // that order.
      QueueEcho(line_rate, now);
      Command(line, overflow, line_rate, now);
      break;
    }
    case '\n':
      break;
    case '\b':
      if (!line_.empty()) line_.pop_back();
      break;
    default:
      // A modem waits for its attention code: whatever comes before "AT" or
      // "at" (another program's binary probe, line noise) is no part of the
      // command, and does not spoil the one that follows.
      if (!(line_.size() >= 2 &&
            (line_.compare(0, 2, "AT") == 0 || line_.compare(0, 2, "at") == 0))) {
        line_.push_back(static_cast<char>(byte));
        if (line_ == "AT" || line_ == "at") break;
        // Keeps a trailing A, as it may begin the code. For "xAAT" the x goes, the first A goes
        // when the second arrives, and the T completes AT with before_attention_ at 2. Mixed case
        // such as "At" does not match and is dropped whole.
        const size_t keep = (byte == 'A' || byte == 'a') ? 1 : 0;
        if (line_.size() > keep) {
          before_attention_ += line_.size() - keep;
          line_.erase(0, line_.size() - keep);
        }
        break;
      }
      if (line_.size() < kLongestCommand) {
        line_.push_back(static_cast<char>(byte));
      } else {
        line_overflow_ = true;
      }
  }
}

// The order of the checks counts. The line is recorded first, so that commands which are then
// muted or left unanswered still show in the statistics; hanging up comes before muting, so
// --hangup-on works on a muted modem too.
void Modem::Command(const std::string& line, bool overflow, uint32_t line_rate, TimePoint now) {
  // A modem listens only to lines that begin with its attention code.
  const size_t skipped = before_attention_;
  before_attention_ = 0;
  if (line.size() < 2 || !(line.compare(0, 2, "AT") == 0 || line.compare(0, 2, "at") == 0)) {
    return;
  }
  if (skipped > 0) Note("ignored " + std::to_string(skipped) + " bytes before " + Visible(line));
  stats_.commands.push_back(line);
  // Compares the line as it was sent, so "ati3" does not match ATI3, although both run the same
  // command. The count grows only on a match: with N = 2 the first one is handled as usual and the
  // second hangs up without an answer.
  if (!options_.hangup_on.empty() && line == options_.hangup_on &&
      ++hangup_on_seen_ == options_.hangup_on_count) {
    state_ = State::kHungUp;
    Note("hanging up on " + Visible(line));
    return;
  }
  const std::string rest = Upper(line.substr(2));
  // The size already includes this line: --mute-after 2 lets two commands through and mutes the
  // third. A negative value sets no limit.
  if (options_.mute_after >= 0 &&
      static_cast<int64_t>(stats_.commands.size()) > options_.mute_after) {
    Note("not answering " + Visible(line) + " (muted)");
    return;
  }
  if (!answering_) {
    // Only ATZ counts as a try. The one that completes the count falls through and gets its
    // answer; other commands until then stay unanswered and uncounted.
    if (restarted_ && !options_.no_answer && rest == "Z") {
      ++restart_tries_;
      if (restart_tries_ >= options_.restart_after_tries) {
        answering_ = true;
      } else {
        Note("not answering " + Visible(line) + " (try " + std::to_string(restart_tries_) +
             " after the restart)");
        return;
      }
    } else {
      Note("not answering " + Visible(line));
      return;
    }
  }
  Note("command " + Visible(line));
  if (overflow) {
    Answer({"ERROR"}, line_rate, now);
  } else if (rest.empty() || rest == "Z") {
    Answer({"OK"}, line_rate, now);
  } else if (rest == "I3") {
    // A device without a model text names only its version.
    const std::string& model = options_.model;
    Answer({(model.empty() ? "" : model + " ") + "V" + version_, "OK"}, line_rate, now);
  } else if (rest == "I2") {
    if (options_.rom_fail) {
      Answer({"ERROR"}, line_rate, now);
    } else if (options_.model.find("336") != std::string::npos) {
      Answer({"OK", "OK"}, line_rate, now);
    } else {
      Answer({"OK"}, line_rate, now);
    }
  } else if (rest == "**") {
    if (options_.no_download_initiated) {
      Note("not starting the download");
      return;
    }
    Answer({"Download initiated .."}, line_rate, now);
    // Has to come before StartImage, which tells loader from flash code by state_.
    state_ = State::kLoader;
    drop_lf_ = true;
    StartImage();
  } else {
    Answer({"ERROR"}, line_rate, now);
  }
}

void Modem::Answer(const std::vector<std::string>& lines, uint32_t line_rate, TimePoint now) {
  std::string text = options_.noise + (options_.garbage ? kJunk : "");
  for (const std::string& line : lines) {
    if (line == "OK" && options_.lowercase_ok) {
      text += "ok";
    } else if (line == "OK" && options_.split_ok) {
      text += "O\r\nK";
    } else {
      text += line;
    }
    text += "\r\n";
  }
  auto delay = std::chrono::milliseconds(options_.reply_delay_ms + options_.late_answer_ms);
  if (options_.byte_gap_ms == 0) {
    output_.push_back({std::move(text), now + delay, line_rate});
    return;
  }
  // A slow or chatty line: every byte comes in a read of its own.
  const auto gap = std::chrono::milliseconds(options_.byte_gap_ms);
  for (size_t i = 0; i < text.size(); ++i) {
    // Times count from the first byte: with a gap of 5 ms and no delay, the fourth byte is due 15
    // ms after |now|.
    output_.push_back({text.substr(i, 1), now + delay + gap * static_cast<int64_t>(i), line_rate});
  }
}

void Modem::QueueEcho(uint32_t line_rate, TimePoint now) {
  if (echo_.empty()) return;
  output_.push_back({std::move(echo_), now, line_rate});
  echo_.clear();
}

void Modem::StartImage() {
  image_ = SrecordImage();
  const bool loader = state_ == State::kLoader;
  (loader ? stats_.loader_bytes : stats_.flash_bytes) = 0;
  Note(loader ? "download mode: taking the flash loader" : "taking the flash code");
  if (options_.save_dir.empty()) return;
  std::string path = options_.save_dir + (loader ? "/loader.srec" : "/flash.srec");
  kavro::NamedFile saved = kavro::OpenNamedFile(path, {kavro::NamedAccess::kWrite, 0644});
  save_fd_ = saved.fd;
  if (save_fd_ < 0) Note(saved.reason + "; not saved");
}

void Modem::FlushSaved() {
  size_t done = 0;
  while (save_fd_ >= 0 && done < save_buffer_.size()) {
    ssize_t n = ::write(save_fd_, save_buffer_.data() + done, save_buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Note(std::string("write(saved image): ") + std::strerror(errno) + "; no longer saved");
      ::close(save_fd_);
      save_fd_ = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Emptied even when there is no file, as Receive fills the buffer either way.
  save_buffer_.clear();
}

void Modem::CloseImage(uint32_t line_rate, TimePoint now) {
  const bool loader = state_ == State::kLoader;
  FlushSaved();
  if (save_fd_ >= 0) {
    ::close(save_fd_);
    save_fd_ = -1;
  }
  // A closed image ends at its last byte, which keeps the quiet wait out of the time: first byte
  // at 0 ms, last at 2000 ms and closing at 2030 ms add 2000 ms. The sums are taken here because
  // StartImage below replaces image_.
  stats_.transfer_time += (image_.closed() ? last_image_byte_ : now) - image_start_;
  stats_.records += image_.records();
  stats_.bad_records += image_.bad_records();
  Note(std::string(loader ? "flash loader" : "flash code") +
       " complete: " + std::to_string(image_.bytes()) + " bytes, " +
       std::to_string(image_.records()) + " records, " + std::to_string(image_.bad_records()) +
       " bad" + (image_.last_fault().empty() ? "" : " (last: " + image_.last_fault() + ")"));
  if (loader) {
    if (options_.no_flash_code_request) {
      Note("the loader does not ask for the flash code");
      state_ = State::kSilent;
      return;
    }
    Answer({"Download flash code"}, line_rate, now);
    state_ = State::kFlash;
    StartImage();
    // A limit of 0 bytes is met at once, before any flash byte comes.
    FlashLimitReached();
    return;
  }
  flashed_version_ = image_.carried_version();
  if (!flashed_version_.empty())
    Note("the flash code carries version " + Visible(flashed_version_));
  if (options_.no_restart) {
    Note("the modem does not restart");
    state_ = State::kSilent;
    return;
  }
  if (!options_.no_mmed) Answer({"Flash programmed, restarting"}, line_rate, now);
  state_ = State::kRestarting;
  restart_end_ = now + std::chrono::milliseconds(options_.restart_ms);
  Note("restarting for " + std::to_string(options_.restart_ms) + " ms");
}

// Called only in kFlash, as it tests the flash code's count. A negative limit means none; where
// both limits are met, hanging up wins.
bool Modem::FlashLimitReached() {
  const auto bytes = static_cast<int64_t>(image_.bytes());
  if (options_.hangup_at >= 0 && bytes >= options_.hangup_at) {
    state_ = State::kHungUp;
    Note("hanging up after " + std::to_string(bytes) + " bytes of the flash code");
    return true;
  }
  if (options_.stop_reading_at >= 0 && bytes >= options_.stop_reading_at) {
    state_ = State::kStoppedReading;
    Note("no longer reading, after " + std::to_string(bytes) + " bytes of the flash code");
    return true;
  }
  return false;
}

}  // namespace modem_sim
