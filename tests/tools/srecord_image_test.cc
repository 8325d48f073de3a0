#include "kavro-modem-sim/srecord_image.h"

#include <gtest/gtest.h>

#include <string>

#include "support/srecord_cases.h"

namespace modem_sim {
namespace {

// The table that the package's check is held to as well.
TEST(SrecordImage, JudgesEachRecordOfTheSharedTable) {
  for (const kavro::SrecordCase& c : kavro::SrecordCases()) {
    SCOPED_TRACE(c.name);
    SrecordImage image;
    for (char byte : c.record + "\r\n") image.Take(static_cast<uint8_t>(byte));
    EXPECT_EQ(image.records(), 1u);
    EXPECT_EQ(image.bad_records(), c.good ? 0u : 1u) << image.last_fault();
  }
}

}  // namespace
}  // namespace modem_sim
