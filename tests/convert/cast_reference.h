/*
 * Computes the reference bit pattern for converting one element between two types. RefCastBits is
 * the entry point: it decodes the source pattern to an integer or a float, converts that, and
 * masks or encodes it for the destination. Float destinations go through a 32-bit float, which
 * RefFloatToHalf narrows when needed. The functions keep no state.
 */
#pragma once

// Straightforward forms of the element rules, written step by step with
// branches and 64-bit arithmetic, against which the library's vectorisable
// forms are compared. Values travel as raw little-endian bit patterns.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vorn/vorn_types.h"

namespace vorn::testing {

// memcpy reads the representation without breaking the aliasing rules, and keeps NaN patterns
// comparable as integers.
inline uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

inline float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

inline uint16_t RefFloatToHalf(float value) {
  const uint32_t f = Bits(value);
  const uint32_t s = (f >> 16) & 0x8000u;
  const uint32_t m = f & 0x7FFFFFu;
  const int32_t exponent_bits = static_cast<int32_t>((f >> 23) & 0xFFu);
  const int32_t e = exponent_bits - 127;
  if (exponent_bits == 255) {
    // NaN keeps its sign but loses its payload, while infinity stays infinity.
    return static_cast<uint16_t>(s | (m != 0 ? 0x7E00u : 0x7C00u));
  }
  if (e >= 16) {
    return static_cast<uint16_t>(s | 0x7C00u);
  }
  if (e >= -14) {
    // Rounds to nearest with ties away from zero: 1 + 2^-11 gives 0x3C01. The mantissa is added,
    // not ORed, so that a carry moves into the exponent; 65520 becomes 0x7800 + 0x400 = 0x7C00,
    // infinity.
    return static_cast<uint16_t>(s |
                                 ((static_cast<uint32_t>(e + 15) << 10) + ((m + 0x1000u) >> 13)));
  }
  if (e >= -24) {
    // Half subnormals are truncated, not rounded. For 2^-24 the shift is 23 and leaves 1; smaller
    // magnitudes fall through to a signed zero.
    return static_cast<uint16_t>(s | ((m | 0x800000u) >> (-1 - e)));
  }
  return static_cast<uint16_t>(s);
}

inline float RefHalfToFloat(uint16_t h) {
  const uint32_t s = (static_cast<uint32_t>(h) & 0x8000u) << 16;
  uint32_t m = h & 0x3FFu;
  const uint32_t exponent_bits = (h >> 10) & 0x1Fu;
  // Zero must be handled first, because the normalising loop below would never end with an empty
  // mantissa.
  if (exponent_bits == 0 && m == 0) {
    return FromBits(s);
  }
  if (exponent_bits == 0) {
    // Shifts until the implicit bit appears, lowering the exponent each time. For m = 1 that takes
    // ten steps, k becomes -9, and the exponent field 103 stands for 2^-24.
    int32_t k = 1;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      --k;
    }
    m &= 0x3FFu;
    return FromBits(s | (static_cast<uint32_t>(k + 112) << 23) | (m << 13));
  }
  if (exponent_bits == 31) {
    return FromBits(s | 0x7F800000u | (m << 13));
  }
  // 112 is the difference between the exponent biases, 127 - 15.
  return FromBits(s | ((exponent_bits + 112) << 23) | (m << 13));
}

inline int64_t RefTrunc32(float value) {
  // Written as a negated range test so that NaN, which fails every comparison, also gives the
  // minimum. The upper bound is exclusive because 2^31 does not fit.
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

inline int64_t RefTrunc64(float value) {
  if (!(value >= -9223372036854775808.0f && value < 9223372036854775808.0f)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

inline uint64_t ElementBytes(DataType dtype) {
  switch (dtype) {
    case INT8:
    case UINT8: return 1;
    case INT16:
    case UINT16:
    case FLOAT16: return 2;
    default: return 4;
  }
}

inline bool IsFloat(DataType dtype) { return dtype == FLOAT16 || dtype == FLOAT32; }

// The shift reaches 32 for 4-byte types, so the 1 has to be 64 bits wide.
inline uint64_t LowMask(DataType dtype) { return (uint64_t{1} << (8 * ElementBytes(dtype))) - 1; }

// The integer a pattern of an integer type stands for.
inline int64_t IntegerValue(DataType dtype, uint64_t bits) {
  switch (dtype) {
    case INT8: return static_cast<int8_t>(bits);
    case INT16: return static_cast<int16_t>(bits);
    case INT32: return static_cast<int32_t>(bits);
    // Unsigned patterns are zero-extended: 0xFF is 255 as UINT8 but -1 as INT8.
    default: return static_cast<int64_t>(bits & LowMask(dtype));
  }
}

inline float FloatValue(DataType dtype, uint64_t bits) {
  return dtype == FLOAT16 ? RefHalfToFloat(static_cast<uint16_t>(bits))
                          : FromBits(static_cast<uint32_t>(bits));
}

// One cell of the element-rule table: the destination pattern for a source
// pattern.
inline uint64_t RefCastBits(DataType src, DataType dst, uint64_t bits) {
  if (src == dst) {
    return bits;
  }
  if (!IsFloat(dst)) {
    if (!IsFloat(src)) {
      // Widening keeps the sign and narrowing keeps the low bits: INT8 0xFF becomes 0xFFFF as
      // UINT16.
      return static_cast<uint64_t>(IntegerValue(src, bits)) & LowMask(dst);
    }
    const float value = FloatValue(src, bits);
    // UINT32 needs the 64-bit form, since values from 2^31 up would otherwise turn into the
    // minimum. Narrower types wrap instead of saturating: 300.0 to INT8 keeps 0x2C, which is 44.
    const int64_t truncated = dst == UINT32 ? RefTrunc64(value) : RefTrunc32(value);
    return static_cast<uint64_t>(truncated) & LowMask(dst);
  }
  // Integers become a 32-bit float even for a FLOAT16 destination, so a large one can be rounded
  // twice.
  const float value =
      IsFloat(src) ? FloatValue(src, bits) : static_cast<float>(IntegerValue(src, bits));
  return dst == FLOAT32 ? Bits(value) : RefFloatToHalf(value);
}

}  // namespace vorn::testing
