/*
 * Streams integers cast to Status and compares the text: known values give their name, others
 * UNKNOWN with the number.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "vorn/vorn_status.h"

namespace vorn {
namespace {

struct StatusText {
  int32_t value;
  const char* text;
};

TEST(StatusTest, PrintsNamesAndUnknownValues) {
  const StatusText cases[] = {
      {-1, "ERR_UNDEFINED"}, {0, "OK"},           {4, "INVALID_ARGUMENT"}, {11, "ERR_KERNEL"},
      {12, "ERR_FATAL"},     {13, "UNKNOWN(13)"}, {-2, "UNKNOWN(-2)"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << static_cast<Status>(c.value);
    EXPECT_EQ(os.str(), c.text) << c.value;
  }
}

TEST(StatusTest, UnknownValueFollowsStreamBase) {
  std::ostringstream os;
  // The number keeps the base set on the caller's stream, so 26 prints as 1a.
  os << std::hex << static_cast<Status>(26);
  EXPECT_EQ(os.str(), "UNKNOWN(1a)");
}

}  // namespace
}  // namespace vorn
