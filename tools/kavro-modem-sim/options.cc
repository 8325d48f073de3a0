// Every misbehaviour the tests need is one option away.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace modem_sim {
namespace {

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
  kHelp,
};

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
  constexpr uint64_t kMost = static_cast<uint64_t>(INT64_MAX);
  return static_cast<int64_t>(count < kMost ? count : kMost);
}

// A whole decimal number, nothing before or after it.
bool ParseCount(const char* text, uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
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
    if (p[1] != 'x' || hex(p[2]) < 0 || hex(p[3]) < 0) return false;
    bytes.push_back(static_cast<char>(hex(p[2]) * 16 + hex(p[3])));
    p += 3;
  }
  return true;
}

}  // namespace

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

ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  optind = 1;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    uint64_t count = 0;
    auto need_count = [&](std::string_view name) {
      if (ParseCount(optarg, count)) return true;
      error = "--" + std::string(name) + " needs a whole number, not \"" +
              std::string(optarg ? optarg : "") + "\"";
      return false;
    };
    switch (id) {
      case kLink:
        options.link = optarg;
        break;
      case kSummary:
        options.summary_file = optarg;
        break;
      case kSave:
        options.save_dir = optarg;
        break;
      case kModel:
        options.model = optarg;
        break;
      case kVersion:
        options.version = optarg;
        break;
      case kNewVersion:
        options.new_version = optarg;
        break;
      case kKeepVersion:
        options.keep_version = true;
        break;
      case kPortClock:
        if (!need_count("port-clock")) return ParseResult::kError;
        if (count != 1 && count != 2 && count != 4) {
          error = "--port-clock is 1, 2 or 4";
          return ParseResult::kError;
        }
        options.port_clock = static_cast<int>(count);
        break;
      case kEcho:
        options.echo = true;
        break;
      case kNoEcho:
        options.echo = false;
        break;
      case kPace:
        options.pace = true;
        break;
      case kTake:
        if (!need_count("take")) return ParseResult::kError;
        if (count == 0 || count > kMaxTake) {
          error =
              "--take is from 1 to " + std::to_string(kMaxTake) + ", not " + std::to_string(count);
          return ParseResult::kError;
        }
        options.take = static_cast<size_t>(count);
        break;
      case kReplyDelay:
        if (!need_count("reply-delay")) return ParseResult::kError;
        options.reply_delay_ms = count;
        break;
      case kRestartMs:
        if (!need_count("restart-ms")) return ParseResult::kError;
        options.restart_ms = count;
        break;
      case kExitAfterRestart:
        options.exit_after_restart = true;
        break;
      case kNoAnswer:
        options.no_answer = true;
        break;
      case kLateAnswer:
        if (!need_count("late-answer")) return ParseResult::kError;
        options.late_answer_ms = count;
        break;
      case kLowercaseOk:
        options.lowercase_ok = true;
        break;
      case kSplitOk:
        options.split_ok = true;
        break;
      case kGarbage:
        options.garbage = true;
        break;
      case kNoDownloadInitiated:
        options.no_download_initiated = true;
        break;
      case kNoFlashCodeRequest:
        options.no_flash_code_request = true;
        break;
      case kNoMmed:
        options.no_mmed = true;
        break;
      case kNoRestart:
        options.no_restart = true;
        break;
      case kRestartAfterTries:
        if (!need_count("restart-after-tries")) return ParseResult::kError;
        options.restart_after_tries = count;
        break;
      case kRomFail:
        options.rom_fail = true;
        break;
      case kStopReadingAt:
        if (!need_count("stop-reading-at")) return ParseResult::kError;
        options.stop_reading_at = ByteCount(count);
        break;
      case kHangupAt:
        if (!need_count("hangup-at")) return ParseResult::kError;
        options.hangup_at = ByteCount(count);
        break;
      case kHangupOn: {
        std::string text = optarg;
        size_t colon = text.rfind(':');
        options.hangup_on_count = 1;
        if (colon != std::string::npos) {
          if (!ParseCount(text.c_str() + colon + 1, count) || count == 0) {
            error = "--hangup-on takes CMD or CMD:N with N from 1, not \"" + text + "\"";
            return ParseResult::kError;
          }
          options.hangup_on_count = count;
          text.erase(colon);
        }
        if (text.empty()) {
          error = "--hangup-on needs a command";
          return ParseResult::kError;
        }
        options.hangup_on = text;
        break;
      }
      case kMuteAfter:
        if (!need_count("mute-after")) return ParseResult::kError;
        options.mute_after = ByteCount(count);
        break;
      case kNoise:
        if (!ParseBytes(optarg, options.noise)) {
          error = "--noise takes text with \\xHH for a byte, not \"" + std::string(optarg) + "\"";
          return ParseResult::kError;
        }
        break;
      case kByteGap:
        if (!need_count("byte-gap")) return ParseResult::kError;
        options.byte_gap_ms = count;
        break;
      case kHelp:
        return ParseResult::kHelp;
      default:
        if (optopt != 0) {
          error = "option needs a value or is unknown: " + std::string(argv[optind - 1]);
        } else {
          error = "unknown option: " + std::string(argv[optind - 1]);
        }
        return ParseResult::kError;
    }
  }
  if (optind < argc) {
    error = "unexpected argument: " + std::string(argv[optind]);
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace modem_sim
