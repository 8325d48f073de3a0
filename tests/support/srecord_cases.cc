// The records of the shared S-record table.
#include "support/srecord_cases.h"

#include <cstdint>

#include "kavro-firmware-gen/firmware_gen.h"

namespace kavro {
namespace {

// An S3 record of |size| data bytes at 0x9000, with its checksum.
std::string S3OfSize(size_t size) {
  std::vector<uint8_t> data(size);
  // The bytes wrap at 256: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
  return firmware::S3Record(0x9000, data.data(), data.size());
}

std::vector<SrecordCase> MakeCases() {
  // 4 bytes of address, 250 of data and the checksum: the count 255.
  const std::string largest = S3OfSize(250);
  std::string one_past = S3OfSize(251);  // the count would be 256
  // Characters 2 and 3 hold the count; FF claims 255 bytes where 4 + 251 + 1 = 256 follow.
  one_past.replace(2, 2, "FF");
  // The checksum is the ones' complement of the low byte of the sum of count, address and data: in
  // the first record 09 + 90 + 01 + 02 + 03 + 04 = A3, which gives 5C. The two records with a
  // count off by one carry the checksum that fits all their bytes with the wrong count (0A gives
  // 5B, 08 gives 5D), so the count is their one fault.
  return {
      {"four data bytes in S3", "S30900009000010203045C", true},
      {"a lower-case s", "s30900009000010203045C", false},
      {"lower-case hex after the S", "S30900009000010203045c", true},
      {"data in S1", "S1130000285F245F2212226A000424290008237C2A", true},
      {"data in S2", "S207010000010203F1", true},
      {"the header S0", "S00600004844521B", true},
      {"the record count S5", "S5030001FB", true},
      {"the closing S7", "S70500000000FA", true},
      {"the closing S8", "S804000000FB", true},
      {"the closing S9", "S9030000FC", true},
      {"the largest count, 255", largest, true},
      {"a count of 255 and a byte more", one_past, false},
      {"a line far longer than any record", "S3" + std::string(600, '0'), false},
      {"a wrong checksum", "S30900009000010203045D", false},
      {"a count one too large", "S30A00009000010203045B", false},
      {"a count one too small", "S30800009000010203045D", false},
      {"a count with no room for the address", "S3030000FC", false},
      {"a count of 0", "S100", false},
      {"no record type S4", "S40900009000010203045C", false},
      {"no type digit", "SX0900009000010203045C", false},
      {"an odd count of hex digits", "S30900009000010203045", false},
      {"a character that is no hex digit", "S3090000900001020304XC", false},
      {"a blank inside the record", "S309000090 00010203045C", false},
      {"not beginning with S", "T30900009000010203045C", false},
      {"an S and its type alone", "S1", false},
  };
}

}  // namespace

const std::vector<SrecordCase>& SrecordCases() {
  // Built on the first call and kept to the program's end, so the reference stays valid.
  static const std::vector<SrecordCase> cases = MakeCases();
  return cases;
}

}  // namespace kavro
