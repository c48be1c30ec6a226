/*
 * Holds HalfToFloat and FloatToHalf to slower reference versions, then to each other. The 65536
 * halves are tried exhaustively, while floats are sampled with 16 low-bit patterns under each high
 * half-word, about a million values.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "cast_reference.h"
#include "vorn_convert.h"

namespace vorn {
namespace {

using testing::Bits;
using testing::RefFloatToHalf;
using testing::RefHalfToFloat;

TEST(HalfToFloat, EveryPatternMatchesTheStepwiseRule) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const auto half = static_cast<uint16_t>(h);
    // Compares encodings because a NaN never equals itself as a float.
    ASSERT_EQ(Bits(HalfToFloat(half)), Bits(RefHalfToFloat(half))) << std::hex << h;
  }
}

TEST(FloatToHalf, MatchesTheStepwiseRuleAcrossEveryExponent) {
  // Every sign, exponent and top-7 mantissa combination, each with low bits
  // around the rounding point (0x1000) and the subnormal shift boundaries.
  const uint32_t lows[] = {0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x2000, 0x2FFF,
                           0x3000, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0xC000, 0xEFFF, 0xFFFF};
  for (uint32_t high = 0; high < 0x10000; ++high) {
    for (uint32_t low : lows) {
      const float value = testing::FromBits((high << 16) | low);
      ASSERT_EQ(FloatToHalf(value), RefFloatToHalf(value)) << std::hex << ((high << 16) | low);
    }
  }
}

TEST(FloatToHalf, RoundTripsEveryHalfExceptNaNPayloads) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const auto half = static_cast<uint16_t>(h);
    // A half is a NaN when its exponent is all ones and its mantissa is not zero. FloatToHalf
    // keeps the sign but replaces the payload, so 0x7C01 returns as 0x7E00 and 0xFD55 as 0xFE00.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    const uint16_t expected = nan ? static_cast<uint16_t>((h & 0x8000) | 0x7E00) : half;
    ASSERT_EQ(FloatToHalf(HalfToFloat(half)), expected) << std::hex << h;
  }
}

}  // namespace
}  // namespace vorn
