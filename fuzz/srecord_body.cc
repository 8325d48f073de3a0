// The S-record target's body: the same text checked whole and in pieces.
#include <algorithm>
#include <string>
#include <string_view>

#include "body_support.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "package/srecord_check.h"

namespace kavro::fuzzing {

namespace fw = firmware;

std::vector<FuzzSeed> SrecordSeeds() {
  auto with_cuts = [](std::string_view cuts, const std::string& text) {
    std::string input(1, static_cast<char>(cuts.size()));
    input += cuts;
    return input + text;
  };
  return {
      {"loader-in-odd-pieces", with_cuts("\x03\x07", fw::SmallLoader(3)), true},
      {"flash-byte-by-byte", with_cuts("", fw::SmallFlash(3)), true},
      {"flash-of-an-odd-size", with_cuts("\x01\x00\x30", fw::FlashOfSize(101)), true},
      {"cut-inside-a-line-end", with_cuts("\x2e", "S10500000000FA\r\r\nS9030000FC\r\n"), true},
      // As stored firmware files hold it: lower case, LF or CR alone, blank
      // lines, trailing blanks, the DOS end of file.
      {"stored-forms",
       with_cuts("\x05\x11",
                 "S1130000285f245f2212226a000424290008237c2a  \n\n\rS5030001fb\t\r"
                 "S9030000FC \r\n\x1a"),
       true},
  };
}

FuzzRun RunSrecordInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const std::string cuts = in.Bytes(in.Byte() & 7);
  const std::string text = in.Bytes(in.left());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());

  SrecordCheck whole;
  const bool whole_ok = whole.Feed(bytes, text.size()) && whole.Finish();

  // The same text in pieces: the cut lengths in turn (0 feeds nothing), or
  // byte by byte when there are none.
  SrecordCheck pieces;
  bool pieces_ok = true;
  size_t at = 0;
  for (size_t turn = 0; at < text.size(); ++turn) {
    size_t length = cuts.empty() ? 1 : static_cast<uint8_t>(cuts[turn % cuts.size()]);
    if (length == 0 && cuts.find_first_not_of('\0') == std::string::npos) length = 1;
    length = std::min(length, text.size() - at);
    pieces_ok = pieces.Feed(bytes + at, length) && pieces_ok;
    at += length;
  }
  pieces_ok = pieces.Finish() && pieces_ok;

  const std::string ending = whole_ok ? "good" : "bad";
  if (whole_ok != pieces_ok) {
    return Broke(std::string("the text is ") + (whole_ok ? "good" : "bad") + " whole but " +
                     (pieces_ok ? "good" : "bad") + " in pieces (" + pieces.error() + ")",
                 ending);
  }
  if (whole.error() != pieces.error()) {
    return Broke("whole: \"" + whole.error() + "\", in pieces: \"" + pieces.error() + "\"", ending);
  }
  if (whole.records() != pieces.records()) return Broke("the record counts differ", ending);
  if (whole_ok != whole.error().empty()) return Broke("the verdict and the error disagree", ending);
  return {{}, ending};
}

}  // namespace kavro::fuzzing
