// One table of S-records, good and bad, for both readers of the format: the
// package's check and the simulated modem. Each reads them its own way; the
// table holds them to the same verdict on every record.
#ifndef KAVRO_TESTS_SUPPORT_SRECORD_CASES_H_
#define KAVRO_TESTS_SUPPORT_SRECORD_CASES_H_

#include <string>
#include <vector>

namespace kavro {

struct SrecordCase {
  std::string name;
  std::string record;  // one line, without its line end
  bool good = false;
};

/// Records of every type, with the largest count (255) and one past it,
/// and one of each fault a record can have.
const std::vector<SrecordCase>& SrecordCases();

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_SRECORD_CASES_H_
