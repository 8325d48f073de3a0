// kavro-firmware-gen: writes a test loader or flash image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavro-firmware-gen/firmware_gen.h"

namespace {

constexpr const char* kUsage =
    "usage: kavro-firmware-gen loader|flash [--records N | --size BYTES] [--seed N]\n"
    "                          [--version V] OUT\n"
    "\n"
    "Writes a test S-record image to OUT, the same for the same seed (default 1).\n"
    "  loader             9344 bytes in the delivered shape, lines ended CR CR LF\n"
    "  flash              390870 bytes in the delivered shape, lines ended CR LF\n"
    "  --records N        N records of 16 bytes and the closing record instead\n"
    "  --size BYTES       flash only: exactly BYTES bytes, written as it is made\n"
    "  --version V        flash only: the code carries version V (e.g. 1.20), which\n"
    "                     the modem names after its restart; the loader's lines end\n"
    "                     CR CR LF, as a delivered loader's do (srec_info refuses them)\n";

bool ParseNumber(const char* text, long long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && value >= 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kavro-firmware-gen: %s\n", message.c_str());
  return 1;
}

// A command line that cannot be used.
int Misuse(const std::string& message) {
  std::fprintf(stderr, "kavro-firmware-gen: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind, output, version;
  long long records = -1, size = -1, seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](long long& value) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], value)) return false;
      ++i;
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--records") {
      if (!number(records) || records > 1000000) return Misuse("--records needs a count");
    } else if (arg == "--size") {
      if (!number(size)) return Misuse("--size needs a byte count");
    } else if (arg == "--version") {
      if (i + 1 >= argc) return Misuse("--version needs a version, such as 1.20");
      version = argv[++i];
      if (version.empty() || version.size() > kavro::firmware::kLongestVersion ||
          version.find_first_not_of(
              "0123456789.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
              std::string::npos) {
        return Misuse("--version needs 1 to 16 letters, digits, dots or dashes");
      }
    } else if (arg == "--seed") {
      if (!number(seed)) return Misuse("--seed needs a number");
    } else if (kind.empty()) {
      kind = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if ((kind != "loader" && kind != "flash") || output.empty() || (records >= 0 && size >= 0) ||
      (kind == "loader" && (size >= 0 || !version.empty()))) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  namespace fw = kavro::firmware;
  const auto useed = static_cast<uint64_t>(seed);
  if (size >= 0) {
    kavro::Result<void> written = fw::WriteFlashOfSize(output, size, useed, version);
    return written ? 0 : Fail(written.failure().What());
  }
  std::string image;
  if (kind == "loader") {
    image = records >= 0 ? fw::SmallLoader(static_cast<int>(records), useed)
                         : fw::DeliveredLoader(useed);
  } else if (records >= 0 && static_cast<size_t>(records) * 16 < fw::VersionData(version).size() &&
             !version.empty()) {
    return Misuse("--records " + std::to_string(records) + " cannot hold version " + version);
  } else {
    image = records >= 0 ? fw::SmallFlash(static_cast<int>(records), useed, version)
                         : fw::DeliveredFlash(useed, version);
  }
  std::FILE* file = std::fopen(output.c_str(), "wb");
  if (file == nullptr) return Fail("fopen(" + output + "): " + std::strerror(errno));
  bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  int write_errno = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) return Fail("write(" + output + "): " + std::strerror(write_errno));
  return 0;
}
