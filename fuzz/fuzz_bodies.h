// The bodies of the fuzz targets: each takes one arbitrary input, runs a part
// of the upgrade on fakes with it and says what went wrong. Each stands in
// fuzz/NAME_body.cc beside its libFuzzer program NAME_fuzz.cc; the programs
// and the regression test that replays the inputs they found both call
// these, so a crash found once stays tested.
#ifndef KAVRO_FUZZ_FUZZ_BODIES_H_
#define KAVRO_FUZZ_FUZZ_BODIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::fuzzing {

/// One run of a target: |violation| is empty when the program behaved and
/// otherwise says which promise it broke; |ending| says how the run ended
/// ("returned", "outcome 4", "failure 100"), so a test can tell that a good
/// input reached the end.
struct FuzzRun {
  std::string violation;
  std::string ending;
};

/// The input is a program file. Its executable image end is found directly,
/// then the package header is read and both images extracted, all from a fake
/// file system. The run must end normally or with outcome 1 or 10 or an I/O
/// failure; the image end must never read outside the file; extracted files
/// must hold exactly the bytes the header names.
FuzzRun RunPackageInput(const uint8_t* data, size_t size);

/// The first byte chooses: even, one response wait with parameters and modem
/// bytes from the input, checked on every pass against a model of the buffer
/// and its insert position and against its timer; odd, the identification
/// phase with an arbitrary answer and keys from the input's tail, which must
/// return with the upload accepted or end with outcome 4, 5 or 6.
FuzzRun RunResponseInput(const uint8_t* data, size_t size);

/// The first byte (low 3 bits) is the count of piece lengths that follow;
/// the rest is S-record text. The text fed in those pieces must get the same
/// verdict, the same error and the same record count as fed whole.
FuzzRun RunSrecordInput(const uint8_t* data, size_t size);

/// The first byte: bit 0 says whether the keys come from a terminal, the rest
/// how many bytes pass between two pauses longer than an escape sequence may
/// take (0: a pause only at the end). The rest are keyboard bytes. The
/// decoder must give only values 0 to 255, every 0 followed at once by a
/// known scan code, at most three values for one byte, nothing unfinished
/// after a pause, and each byte as its own key where no escape sequence is.
FuzzRun RunKeyDecoderInput(const uint8_t* data, size_t size);

/// The first byte (low 3 bits) is the count of piece lengths that follow;
/// the rest is what a serial server sends. Fed in those pieces, the telnet
/// codec must give the same line data, replies and events as fed whole; its
/// replies must be whole negotiations only; and the same bytes sent as line
/// data (IAC doubled) must come back unchanged with nothing else.
FuzzRun RunTelnetInput(const uint8_t* data, size_t size);

struct FuzzSeed {
  std::string name;
  std::string bytes;
  /// True for an input the program must take to its normal end.
  bool reaches_end = false;
};

/// Each target's starting inputs: small good packages and their near misses,
/// typical modem answers, S-record texts, key sequences, a serial server's
/// negotiations.
std::vector<FuzzSeed> PackageSeeds();
std::vector<FuzzSeed> ResponseSeeds();
std::vector<FuzzSeed> SrecordSeeds();
std::vector<FuzzSeed> KeyDecoderSeeds();
std::vector<FuzzSeed> TelnetSeeds();

struct FuzzTarget {
  const char* name;  // the libFuzzer program is <name>_fuzz
  FuzzRun (*run)(const uint8_t* data, size_t size);
  std::vector<FuzzSeed> (*seeds)();
};

/// Every target, by name.
const std::vector<FuzzTarget>& FuzzTargets();

/// The starting inputs of the target named |target|.
std::vector<FuzzSeed> FuzzSeeds(const std::string& target);

}  // namespace kavro::fuzzing

#endif  // KAVRO_FUZZ_FUZZ_BODIES_H_
