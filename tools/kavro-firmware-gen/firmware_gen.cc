// Firmware of the real shape for the tests and the demo, since no real firmware
// may be used.
#include "kavro-firmware-gen/firmware_gen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "package/package_format.h"

namespace kavro::firmware {

namespace {

// splitmix64: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }
  // A value from 0 to |bound| - 1.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

// The data bytes of an image: |text| first, then random bytes. The random
// bytes the text stands in for are drawn all the same, so that the rest of
// the image is the one the seed makes without a version.
class DataBytes {
 public:
  explicit DataBytes(Random& random, std::string text = {})
      : random_(random), text_(std::move(text)) {}
  uint8_t Next() {
    const uint8_t drawn = random_.Byte();
    return next_ < text_.size() ? static_cast<uint8_t>(text_[next_++]) : drawn;
  }
  // True once the whole text is in the image.
  bool Done() const { return next_ == text_.size(); }

 private:
  Random& random_;
  std::string text_;
  size_t next_ = 0;
};

constexpr char kHex[] = "0123456789ABCDEF";

void PutByte(std::string& out, uint8_t byte) {
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Appends one S3 record of |size| bytes from |source| (or |data| when given) and a line end.
void AppendS3(std::string& out, uint32_t address, size_t size, DataBytes& source,
              std::string_view line_end, const uint8_t* data = nullptr) {
  uint8_t bytes[16];
  for (size_t i = 0; i < size; ++i) bytes[i] = data ? data[i] : source.Next();
  out += S3Record(address, bytes, size);
  out += line_end;
}

std::string ImageOfRecords(int records, uint32_t address, std::string_view line_end, uint64_t seed,
                           std::string_view version = {}) {
  Random random(seed);
  DataBytes source(random, version.empty() ? std::string() : VersionData(version));
  std::string out;
  for (int i = 0; i < records; ++i) {
    AppendS3(out, address, 16, source, line_end);
    address += 16;
  }
  if (!source.Done()) {
    throw std::invalid_argument(std::to_string(records) + " records cannot hold version " +
                                std::string(version));
  }
  out += kClosingRecord;
  out += line_end;
  return out;
}

}  // namespace

std::string VersionData(std::string_view version) {
  std::string data(kVersionMark);
  data += version;
  data.push_back('\0');
  return data;
}

std::string S3Record(uint32_t address, const uint8_t* data, size_t size) {
  std::string out = "S3";
  const uint8_t count = static_cast<uint8_t>(size + 5);
  unsigned sum = count;
  PutByte(out, count);
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t byte = static_cast<uint8_t>(address >> shift);
    sum += byte;
    PutByte(out, byte);
  }
  for (size_t i = 0; i < size; ++i) {
    sum += data[i];
    PutByte(out, data[i]);
  }
  PutByte(out, static_cast<uint8_t>(~sum & 0xFF));
  return out;
}

std::string DeliveredLoader(uint64_t seed) {
  Random random(seed);
  DataBytes source(random);
  std::string out;
  uint32_t address = kLoaderAddress;
  for (int i = 0; i < 191; ++i) {
    size_t size = i == 0 ? 3 : i == 190 ? 13 : 16;
    AppendS3(out, address, size, source, kLoaderLineEnd);
    address += static_cast<uint32_t>(size);
  }
  out += kClosingRecord;
  out += kLoaderLineEnd;
  return out;
}

std::string DeliveredFlash(uint64_t seed, std::string_view version) {
  Random random(seed);
  // 36 blocks of contiguous addresses, each a run of records: 27 of 227
  // records and 9 of 226. The last record of every block and a middle record
  // of the first ten are short: 46 short records of 242 bytes in all, the
  // other 8117 hold 16 bytes.
  constexpr int kBlocks = 36;
  std::vector<std::vector<size_t>> blocks(kBlocks);
  std::vector<size_t> short_sizes(46, 5);
  for (int i = 0; i < 12; ++i) short_sizes[i] = 6;
  for (size_t i = 0; i + 1 < short_sizes.size(); i += 2) {
    size_t shift = random.Below(5);
    short_sizes[i] += shift;
    short_sizes[i + 1] -= shift;
  }
  size_t next_short = 0;
  for (int b = 0; b < kBlocks; ++b) {
    size_t records = b < 27 ? 227 : 226;
    blocks[b].assign(records, 16);
    blocks[b].back() = short_sizes[next_short++];
    if (b < 10) blocks[b][records / 2] = short_sizes[next_short++];
  }

  // The blocks lie in address order with gaps of 24 or 25 bytes (866 in all),
  // so the last byte is at 0x1FFA3.
  std::vector<uint32_t> starts(kBlocks);
  uint32_t address = 0;
  for (int b = 0; b < kBlocks; ++b) {
    starts[b] = address;
    for (size_t size : blocks[b]) address += static_cast<uint32_t>(size);
    address += b < 26 ? 25 : 24;
  }

  // The first block comes first, the others in a shuffled order that is not
  // the address order.
  std::vector<int> order(kBlocks);
  for (int b = 0; b < kBlocks; ++b) order[b] = b;
  for (int i = kBlocks - 1; i > 1; --i) {
    std::swap(order[i], order[1 + random.Below(static_cast<uint32_t>(i))]);
  }
  if (std::is_sorted(order.begin(), order.end())) std::swap(order[1], order[2]);

  std::string out;
  out.reserve(static_cast<size_t>(kDeliveredFlashSize));
  const uint8_t zero = 0;
  // The first block, which comes first, begins at address 0.
  DataBytes source(random, version.empty() ? std::string() : VersionData(version));
  AppendS3(out, 0, 1, source, kFlashLineEnd, &zero);
  for (int b : order) {
    uint32_t at = starts[b];
    for (size_t size : blocks[b]) {
      AppendS3(out, at, size, source, kFlashLineEnd);
      at += static_cast<uint32_t>(size);
    }
  }
  out += kClosingRecord;
  out += kFlashLineEnd;
  return out;
}

std::string SmallLoader(int records, uint64_t seed) {
  return ImageOfRecords(records, kLoaderAddress, kLoaderLineEnd, seed);
}

std::string SmallFlash(int records, uint64_t seed, std::string_view version) {
  return ImageOfRecords(records, 0, kFlashLineEnd, seed, version);
}

bool StreamFlashOfSize(int64_t size, uint64_t seed, const Sink& sink, std::string_view version) {
  if (size < kSmallestFlashOfSize + (size % 2)) return false;
  Random random(seed);
  DataBytes source(random, version.empty() ? std::string() : VersionData(version));
  const int64_t closing = static_cast<int64_t>(kClosingRecord.size() + kFlashLineEnd.size());
  const bool odd = size % 2 != 0;
  // Each data line is 16 characters and two per data byte, its line end included.
  const int64_t lines_room = size - closing - (odd ? 1 : 0);
  const int64_t lines = (lines_room + 47) / 48;
  int64_t data_left = (lines_room - 16 * lines) / 2;
  if (!version.empty() && data_left < static_cast<int64_t>(VersionData(version).size())) {
    return false;
  }

  std::string chunk;
  uint32_t address = 0;
  for (int64_t line = 0; line < lines; ++line) {
    const int64_t lines_after = lines - line - 1;
    const size_t count = static_cast<size_t>(std::min<int64_t>(16, data_left - lines_after));
    AppendS3(chunk, address, count, source, line == 0 && odd ? kLoaderLineEnd : kFlashLineEnd);
    address += static_cast<uint32_t>(count);
    data_left -= static_cast<int64_t>(count);
    if (chunk.size() >= 65536) {
      if (!sink(chunk)) return false;
      chunk.clear();
    }
  }
  chunk += kClosingRecord;
  chunk += kFlashLineEnd;
  return sink(chunk);
}

std::string FlashOfSize(int64_t size, uint64_t seed, std::string_view version) {
  std::string out;
  if (!StreamFlashOfSize(
          size, seed,
          [&](std::string_view piece) {
            out += piece;
            return true;
          },
          version)) {
    throw std::invalid_argument("no flash image of " + std::to_string(size) + " bytes");
  }
  return out;
}

Result<void> WriteFlashOfSize(const std::string& path, int64_t size, uint64_t seed,
                              std::string_view version) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Failure::OfCall("fopen", path, errno);
  int write_error = 0;
  bool made = StreamFlashOfSize(
      size, seed,
      [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), file) == piece.size()) return true;
        write_error = errno;
        return false;
      },
      version);
  if (std::fclose(file) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return Failure::OfCall("write", path, write_error);
  if (!made) {
    return Failure::Found("no flash image can be " + std::to_string(size) +
                              " bytes long (the smallest is " +
                              std::to_string(kSmallestFlashOfSize) +
                              (version.empty() ? "" : ", and more to carry a version") + ")",
                          path);
  }
  return {};
}

std::string DosProgram(uint16_t blp, uint16_t pc) {
  int64_t end = DosImageEnd(blp, pc);
  std::string out(static_cast<size_t>(std::max<int64_t>(end, 6)), '\0');
  out[0] = 'M';
  out[1] = 'Z';
  out[2] = static_cast<char>(blp & 0xFF);
  out[3] = static_cast<char>(blp >> 8);
  out[4] = static_cast<char>(pc & 0xFF);
  out[5] = static_cast<char>(pc >> 8);
  return out;
}

std::string AppendPackage(std::string program, std::string_view description,
                          std::string_view loader, std::string_view flash) {
  auto header = BuildPackageHeader(description, static_cast<int64_t>(loader.size()),
                                   static_cast<int64_t>(flash.size()));
  if (!header) throw std::invalid_argument("no package header for these sizes and description");
  program.append(reinterpret_cast<const char*>(header->data()), header->size());
  program += loader;
  program += flash;
  return program;
}

}  // namespace kavro::firmware
