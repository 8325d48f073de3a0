// Every misbehaviour the tests need is one option away.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace modem_sim {
namespace {

// Turns the command line into an Options object. ParseOptions lets getopt_long find each option
// and passes its id and value to SetOption, which looks the id up in the tables for flags, texts,
// counts and byte counts and leaves the rest to SetCheckedOption. The tables hold pointers to
// Options members, so a plain option needs an id, a row in kLongOptions and a row in its table,
// but no new code. Ids start at 256, above any character code getopt_long may return. The first
// failure ends the parse, and what was set before it stays set.
enum OptionId {
  kLink = 256,
  kSummary,
  kSave,
  kModel,
  kVersion,
  kNewVersion,
  kKeepVersion,
  kPortClock,
  kEcho,
  kNoEcho,
  kPace,
  kTake,
  kReplyDelay,
  kRestartMs,
  kExitAfterRestart,
  kNoAnswer,
  kLateAnswer,
  kLowercaseOk,
  kSplitOk,
  kGarbage,
  kNoDownloadInitiated,
  kNoFlashCodeRequest,
  kNoMmed,
  kNoRestart,
  kRestartAfterTries,
  kRomFail,
  kStopReadingAt,
  kHangupAt,
  kHangupOn,
  kMuteAfter,
  kNoise,
  kByteGap,
  // Has to stay last, as ParseOptions takes an id above it for an error.
  kHelp,
};

// The null third field makes getopt_long return the id itself, and the row of zeros ends the list.
// required_argument is also what lets SetOption use |arg| without a null test.
const option kLongOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"summary", required_argument, nullptr, kSummary},
    {"save", required_argument, nullptr, kSave},
    {"model", required_argument, nullptr, kModel},
    {"version", required_argument, nullptr, kVersion},
    {"new-version", required_argument, nullptr, kNewVersion},
    {"keep-version", no_argument, nullptr, kKeepVersion},
    {"port-clock", required_argument, nullptr, kPortClock},
    {"echo", no_argument, nullptr, kEcho},
    {"no-echo", no_argument, nullptr, kNoEcho},
    {"pace", no_argument, nullptr, kPace},
    {"take", required_argument, nullptr, kTake},
    {"reply-delay", required_argument, nullptr, kReplyDelay},
    {"restart-ms", required_argument, nullptr, kRestartMs},
    {"exit-after-restart", no_argument, nullptr, kExitAfterRestart},
    {"no-answer", no_argument, nullptr, kNoAnswer},
    {"late-answer", required_argument, nullptr, kLateAnswer},
    {"lowercase-ok", no_argument, nullptr, kLowercaseOk},
    {"split-ok", no_argument, nullptr, kSplitOk},
    {"garbage", no_argument, nullptr, kGarbage},
    {"no-download-initiated", no_argument, nullptr, kNoDownloadInitiated},
    {"no-flash-code-request", no_argument, nullptr, kNoFlashCodeRequest},
    {"no-mmed", no_argument, nullptr, kNoMmed},
    {"no-restart", no_argument, nullptr, kNoRestart},
    {"restart-after-tries", required_argument, nullptr, kRestartAfterTries},
    {"rom-fail", no_argument, nullptr, kRomFail},
    {"stop-reading-at", required_argument, nullptr, kStopReadingAt},
    {"hangup-at", required_argument, nullptr, kHangupAt},
    {"hangup-on", required_argument, nullptr, kHangupOn},
    {"mute-after", required_argument, nullptr, kMuteAfter},
    {"noise", required_argument, nullptr, kNoise},
    {"byte-gap", required_argument, nullptr, kByteGap},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// A byte count as the modem keeps it.
int64_t ByteCount(uint64_t count) {
  // A plain cast of a count of 2^63 or more would come out negative, which the modem reads as no
  // limit, so larger counts stop at INT64_MAX.
  constexpr uint64_t kMost = static_cast<uint64_t>(INT64_MAX);
  return static_cast<int64_t>(count < kMost ? count : kMost);
}

// A whole decimal number, nothing before or after it.
bool ParseCount(const char* text, uint64_t& value) {
  // strtoull would skip blanks and take a sign, turning "-1" into the largest value, so the first
  // character has to be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull reports overflow through errno and leaves it alone on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  // Refuses a number too big for the type as well as "12x", where |end| stops at the x; |value| is
  // then left as it was.
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

// TEXT with "\\xHH" for any byte and "\\\\" for a backslash.
bool ParseBytes(const char* text, std::string& bytes) {
  bytes.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\') {
      bytes.push_back(*p);
      continue;
    }
    if (p[1] == '\\') {
      bytes.push_back('\\');
      ++p;
      continue;
    }
    // The tests run left to right and stop at the first NUL, so a cut-off escape such as "\x4" is
    // refused without reading past the end.
    if (p[1] != 'x' || hex(p[2]) < 0 || hex(p[3]) < 0) return false;
    // For \x1b this is 1 * 16 + 11 = 27. \x00 is kept as well, since a std::string may hold a NUL.
    bytes.push_back(static_cast<char>(hex(p[2]) * 16 + hex(p[3])));
    p += 3;
  }
  return true;
}

// The options that only set a flag, and the value they set it to.
struct FlagOption {
  int id;
  bool Options::*flag;
  bool value;
};
// --echo and --no-echo set the same field, so the later one on the command line wins.
const FlagOption kFlagOptions[] = {
    {kKeepVersion, &Options::keep_version, true},
    {kEcho, &Options::echo, true},
    {kNoEcho, &Options::echo, false},
    {kPace, &Options::pace, true},
    {kExitAfterRestart, &Options::exit_after_restart, true},
    {kNoAnswer, &Options::no_answer, true},
    {kLowercaseOk, &Options::lowercase_ok, true},
    {kSplitOk, &Options::split_ok, true},
    {kGarbage, &Options::garbage, true},
    {kNoDownloadInitiated, &Options::no_download_initiated, true},
    {kNoFlashCodeRequest, &Options::no_flash_code_request, true},
    {kNoMmed, &Options::no_mmed, true},
    {kNoRestart, &Options::no_restart, true},
    {kRomFail, &Options::rom_fail, true},
};

// The options whose value is taken as it stands.
struct TextOption {
  int id;
  std::string Options::*text;
};
const TextOption kTextOptions[] = {
    {kLink, &Options::link},       {kSummary, &Options::summary_file},
    {kSave, &Options::save_dir},   {kModel, &Options::model},
    {kVersion, &Options::version}, {kNewVersion, &Options::new_version},
};

// The options that take a whole number: milliseconds or tries, or a count
// of bytes or commands that the modem keeps as a byte count.
struct CountOption {
  int id;
  const char* name;
  uint64_t Options::*count;
};
const CountOption kCountOptions[] = {
    {kReplyDelay, "reply-delay", &Options::reply_delay_ms},
    {kRestartMs, "restart-ms", &Options::restart_ms},
    {kLateAnswer, "late-answer", &Options::late_answer_ms},
    {kRestartAfterTries, "restart-after-tries", &Options::restart_after_tries},
    {kByteGap, "byte-gap", &Options::byte_gap_ms},
};
struct ByteCountOption {
  int id;
  const char* name;
  // Signed, because a negative value stands for no limit; the command line itself cannot give one.
  int64_t Options::*count;
};
const ByteCountOption kByteCountOptions[] = {
    {kStopReadingAt, "stop-reading-at", &Options::stop_reading_at},
    {kHangupAt, "hangup-at", &Options::hangup_at},
    {kMuteAfter, "mute-after", &Options::mute_after},
};

// The whole number that --|name| takes.
kavro::Result<uint64_t> CountOf(const char* name, const char* arg) {
  uint64_t count = 0;
  if (ParseCount(arg, count)) return count;
  // A null |arg| cannot build a std::string, so it is shown as an empty value.
  return kavro::Failure::Found("--" + std::string(name) + " needs a whole number, not \"" +
                               std::string(arg ? arg : "") + "\"");
}

// --hangup-on CMD[:N].
kavro::Result<void> SetHangupOn(const char* arg, Options& options) {
  std::string text = arg;
  // Splits at the last colon: "ATI3:2" gives ATI3 and 2. A command that holds a colon itself needs
  // its count written out, as "AT:X" would have X read as the count.
  size_t colon = text.rfind(':');
  options.hangup_on_count = 1;
  if (colon != std::string::npos) {
    uint64_t count = 0;
    // The modem counts a match before it compares, so a count of 0 could not be met by the first
    // match or a later one.
    if (!ParseCount(text.c_str() + colon + 1, count) || count == 0) {
      return kavro::Failure::Found("--hangup-on takes CMD or CMD:N with N from 1, not \"" + text +
                                   "\"");
    }
    options.hangup_on_count = count;
    text.erase(colon);
  }
  // Reached by an empty value or by ":3". The modem takes an empty hangup_on as the option not
  // being set, so it cannot be stored as a command.
  if (text.empty()) return kavro::Failure::Found("--hangup-on needs a command");
  options.hangup_on = text;
  return {};
}

// The options whose value is checked on its own terms.
kavro::Result<void> SetCheckedOption(int id, const char* arg, Options& options) {
  switch (id) {
    case kPortClock: {
      kavro::Result<uint64_t> count = CountOf("port-clock", arg);
      if (!count) return count.failure();
      // Compared at full width before the cast: 4294967297 narrowed to a 32-bit int first would
      // pass as 1.
      if (*count != 1 && *count != 2 && *count != 4) {
        return kavro::Failure::Found("--port-clock is 1, 2 or 4");
      }
      options.port_clock = static_cast<int>(*count);
      return {};
    }
    case kTake: {
      kavro::Result<uint64_t> count = CountOf("take", arg);
      if (!count) return count.failure();
      if (*count == 0 || *count > kMaxTake) {
        return kavro::Failure::Found("--take is from 1 to " + std::to_string(kMaxTake) + ", not " +
                                     std::to_string(*count));
      }
      options.take = static_cast<size_t>(*count);
      return {};
    }
    case kHangupOn:
      return SetHangupOn(arg, options);
    case kNoise:
      if (!ParseBytes(arg, options.noise)) {
        return kavro::Failure::Found("--noise takes text with \\xHH for a byte, not \"" +
                                     std::string(arg) + "\"");
      }
      return {};
    // An id that is in no table and has no case here is accepted without effect, so a new option
    // has to be added to one of them.
    default:
      return {};
  }
}

// Sets the option |id| from its value |arg| (null for an option without one).
kavro::Result<void> SetOption(int id, const char* arg, Options& options) {
  // Each table is searched in turn and the first match returns, so an id belongs in one table
  // only; a second entry would not be reached.
  for (const FlagOption& each : kFlagOptions) {
    if (each.id == id) {
      options.*each.flag = each.value;
      return {};
    }
  }
  for (const TextOption& each : kTextOptions) {
    if (each.id == id) {
      options.*each.text = arg;
      return {};
    }
  }
  for (const CountOption& each : kCountOptions) {
    if (each.id != id) continue;
    kavro::Result<uint64_t> count = CountOf(each.name, arg);
    if (!count) return count.failure();
    options.*each.count = *count;
    return {};
  }
  for (const ByteCountOption& each : kByteCountOptions) {
    if (each.id != id) continue;
    kavro::Result<uint64_t> count = CountOf(each.name, arg);
    if (!count) return count.failure();
    options.*each.count = ByteCount(*count);
    return {};
  }
  return SetCheckedOption(id, arg, options);
}

}  // namespace

// The defaults and the --take limit are written out by hand, and nothing ties them to Options or
// kMaxTake, so a change there has to be repeated in this text.
std::string Usage() {
  return "usage: kavro-modem-sim [OPTION]...\n"
         "A KAVRO voice modem on a pseudo-terminal. Prints the line's device path,\n"
         "answers AT commands and takes a firmware download, and prints a summary\n"
         "line when it ends (SIGTERM, SIGINT, SIGHUP or --exit-after-restart).\n"
         "\n"
         "The line:\n"
         "  --link PATH             make PATH a symbolic link to the line (replaces a link)\n"
         "  --port-clock 1|2|4      the PC port's UART runs 1, 2 or 4 times its set rate\n"
         "  --pace                  take bytes no faster than the line carries them\n"
         "  --take N                read at most N bytes (1 to 4096) at a time, as a UART\n"
         "                          drains them: with --pace one read, then the line's\n"
         "                          time for what it took (default: 4 ms of line a read\n"
         "                          with --pace, else 4096)\n"
         "The modem:\n"
         "  --model TEXT            model text (default \"KAVRO vimbra 560 Voice\"; empty:\n"
         "                          ATI3 names the version alone)\n"
         "  --version V             firmware version before the download (default 1.10)\n"
         "  --new-version V         firmware version after it where the flash code\n"
         "                          carries none (default 1.20); one that does names its own\n"
         "  --keep-version          after the download, still name the version from before\n"
         "  --echo, --no-echo       echo commands (default on)\n"
         "  --reply-delay MS        think time before each answer (default 0)\n"
         "  --restart-ms MS         silence while restarting (default 3000)\n"
         "Results:\n"
         "  --save DIR              write DIR/loader.srec and DIR/flash.srec as received\n"
         "  --summary FILE          write the summary line to FILE as well\n"
         "  --exit-after-restart    end once the line is closed after the restart\n"
         "Faults:\n"
         "  --no-answer             never answer anything\n"
         "  --late-answer MS        every answer comes MS late\n"
         "  --lowercase-ok          answer \"ok\" for \"OK\"\n"
         "  --split-ok              send \"O\" and \"K\" on lines of their own\n"
         "  --garbage               junk bytes before every answer\n"
         "  --no-download-initiated AT** gets no answer\n"
         "  --no-flash-code-request the loader never asks for the flash code\n"
         "  --no-mmed               no restart announcement after the flash code\n"
         "  --no-restart            silent for good after the flash code\n"
         "  --restart-after-tries N after the restart, answer from the Nth ATZ on\n"
         "  --rom-fail              ATI2 answers ERROR\n"
         "  --stop-reading-at BYTES stop taking the flash code after BYTES (CTS held low)\n"
         "  --hangup-at BYTES       close the line after BYTES of the flash code\n"
         "  --hangup-on CMD[:N]     close the line when command CMD (as sent, e.g. ATI3)\n"
         "                          comes, or the Nth time it comes\n"
         "  --mute-after N          answer only the first N commands, then nothing\n"
         "  --noise TEXT            send TEXT ahead of every answer (\\xHH: any byte)\n"
         "  --byte-gap MS           send every byte of an answer on its own, MS apart\n";
}

kavro::Result<Asked> ParseOptions(int argc, char** argv, Options& options) {
  // getopt_long keeps its place in the global optind, so setting it to 1 starts each parse at the
  // first argument; opterr = 0 keeps it from printing a message of its own beside the returned
  // failure.
  optind = 1;
  opterr = 0;
  int id;
  // The empty short-option string makes every single-letter option an error.
  while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    // Ends the parse at once, so later arguments are not checked; a bad option before it is still
    // reported first.
    if (id == kHelp) return Asked::kHelp;
    // getopt_long answers an error with '?', whose code lies below kLink.
    if (id < kLink || id > kHelp) {
      // GNU getopt_long sets optopt to 0 for a long name it does not know, and to the option's id
      // when its value is missing.
      if (optopt != 0) {
        return kavro::Failure::Found("option needs a value or is unknown: " +
                                     std::string(argv[optind - 1]));
      }
      return kavro::Failure::Found("unknown option: " + std::string(argv[optind - 1]));
    }
    kavro::Result<void> set = SetOption(id, optarg, options);
    if (!set) return set.failure();
  }
  // GNU getopt_long by default moves plain arguments behind the options, so a stray word is
  // reported only after the options have all been read and accepted.
  if (optind < argc) {
    return kavro::Failure::Found("unexpected argument: " + std::string(argv[optind]));
  }
  return Asked::kRun;
}

}  // namespace modem_sim
