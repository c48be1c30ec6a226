/*
 * Gives the inline half conversion rules of vorn::cast out-of-line, linkable definitions.
 */
#include "vorn_cast_rules.h"
#include "vorn_convert.h"

namespace vorn {

uint16_t FloatToHalf(float value) { return cast::FloatToHalfBits(value); }

float HalfToFloat(uint16_t half) { return cast::HalfBitsToFloat(half); }

}  // namespace vorn
