// What the modem does with the bytes it receives: the AT command set, the
// download of the flash loader and the flash code, the restart with the new
// firmware, and the faults it can be told to show.
#ifndef KAVRO_MODEM_SIM_MODEM_H_
#define KAVRO_MODEM_SIM_MODEM_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "srecord_image.h"

namespace modem_sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// Bytes the modem wants to send: not before |not_before|, and only while the
/// line still runs at |line_rate|, the rate they were meant for.
struct Outgoing {
  std::string bytes;
  TimePoint not_before;
  uint32_t line_rate;
};

/// The line rates the modem speaks, in bits per second.
bool SpokenLineRate(uint32_t line_rate);

struct ModemStats {
  std::vector<std::string> commands;  // every AT command line, in order
  uint64_t loader_bytes = 0;          // of the latest download
  uint64_t flash_bytes = 0;
  uint64_t records = 0;  // of every image received
  uint64_t bad_records = 0;
  Clock::duration transfer_time{};  // first byte to closing record, both images
  uint64_t ignored_bytes = 0;       // received at a rate the modem does not speak
};

class Modem {
 public:
  explicit Modem(const Options& options);
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  /// Takes bytes that the line carried at |line_rate| (a spoken one) from
  /// |start| to |end|. Gives how many it took: all of them, unless it stopped
  /// reading or wants the line hung up part of the way.
  size_t Receive(const uint8_t* data, size_t size, uint32_t line_rate, TimePoint start,
                 TimePoint end);
  /// Bytes that came at a rate the modem does not speak: garbage to it.
  void Ignore(size_t size, uint32_t line_rate);
  /// Lets time pass: the restart ends when its time is up.
  void Tick(TimePoint now);
  /// When Tick next has something to do, if ever.
  std::optional<TimePoint> NextEvent() const;

  /// What the modem wants to send, oldest first; the line takes from it.
  std::deque<Outgoing>& output() { return output_; }

  /// True between an image's first byte and its closing record.
  bool InTransfer() const;
  /// True once the modem has stopped taking the flash code for good.
  bool StoppedReading() const { return state_ == State::kStoppedReading; }
  /// True once the modem wants the line closed.
  bool WantsHangup() const { return state_ == State::kHungUp; }
  /// True once the modem has come back with the new firmware.
  bool Restarted() const { return restarted_; }

  /// The counts so far, the image being received included.
  ModemStats stats() const;
  /// Closes the saved images.
  void Finish();

 private:
  enum class State {
    kCommand,         // answers AT commands
    kLoader,          // in download mode, takes the loader
    kFlash,           // the loader takes the flash code
    kRestarting,      // silent until its restart time is up
    kSilent,          // silent for good (a loader or a restart that hangs)
    kStoppedReading,  // takes nothing more
    kHungUp,          // the line is to be closed
  };

  void TakeCommandByte(uint8_t byte, uint32_t line_rate, TimePoint now);
  void Command(const std::string& line, bool overflow, uint32_t line_rate, TimePoint now);
  // Queues the answer lines, each ended with CR LF, after the think time.
  void Answer(const std::vector<std::string>& lines, uint32_t line_rate, TimePoint now);
  void QueueEcho(uint32_t line_rate, TimePoint now);
  // Begins the image of the current state, loader or flash code.
  void StartImage();
  void FlushSaved();
  void CloseImage(uint32_t line_rate, TimePoint now);
  bool FlashLimitReached();

  const Options options_;
  State state_ = State::kCommand;
  std::string version_;
  std::string flashed_version_;  // the version the flashed code carries; empty: none
  bool answering_;
  bool restarted_ = false;
  uint64_t restart_tries_ = 0;
  uint64_t hangup_on_seen_ = 0;  // times the --hangup-on command came
  TimePoint restart_end_{};
  // How long the line must stay quiet after the closing record before the
  // image counts as complete, and until when it has to.
  static constexpr std::chrono::milliseconds kTailQuiet{30};
  TimePoint tail_until_{};
  TimePoint last_image_byte_{};
  uint32_t line_rate_ = 0;  // the rate the closing record came at

  std::string line_;
  bool line_overflow_ = false;
  size_t before_attention_ = 0;  // bytes passed over before the line's "AT"
  std::string echo_;
  bool drop_lf_ = false;

  SrecordImage image_;
  TimePoint image_start_{};
  int save_fd_ = -1;
  std::string save_buffer_;

  std::deque<Outgoing> output_;
  ModemStats stats_;
};

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_MODEM_H_
