#pragma once

// The element rules of the casts and of the scale-and-add kernels, written
// without branches or table look-ups so that the element loops vectorise.
// Every out-of-range case is selected before a conversion instruction sees
// it, which keeps the float-to-integer conversions defined.

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "vorn_convert.h"

namespace vorn::cast {

inline uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

inline float BitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Selections as bit masks rather than conditional expressions, which keeps
// the element loops free of control flow: the vectoriser then handles them at
// every optimisation level.
inline uint32_t Select(bool condition, uint32_t if_true, uint32_t if_false) {
  const uint32_t mask = 0u - static_cast<uint32_t>(condition);
  return (if_true & mask) | (if_false & ~mask);
}

inline float Select(bool condition, float if_true, float if_false) {
  return BitsFloat(Select(condition, FloatBits(if_true), FloatBits(if_false)));
}

// The bits of |value|, ordered as the magnitudes are (NaNs above infinity).
// Signed, as packed compares are.
inline int32_t Magnitude(float value) {
  return static_cast<int32_t>(FloatBits(value) & 0x7FFFFFFFu);
}

// |value| below 2^31, and not NaN: where truncating to a signed 32-bit
// integer is defined. -2^31 itself is left out; it truncates to the value
// that every excluded input gives.
inline bool FitsInt32(float value) { return Magnitude(value) < 0x4F000000; }

// |value| below 2^63, and not NaN, for the signed 64-bit truncation.
inline bool FitsInt64(float value) { return Magnitude(value) < 0x5F000000; }

// Truncation toward zero to a signed 32-bit integer; NaN, the infinities and
// every value outside [-2^31, 2^31) give -2^31, as the x86-64 truncating
// conversion does. Excluded inputs are converted as 0 and then marked.
inline int32_t TruncToInt32(float value) {
  const bool fits = FitsInt32(value);
  const auto truncated = static_cast<uint32_t>(static_cast<int32_t>(Select(fits, value, 0.0f)));
  return static_cast<int32_t>(truncated | Select(fits, 0u, 0x80000000u));
}

// The low 8 or 16 bits of TruncToInt32. -2^31 has no low bits set, so an
// excluded input gives what truncating 0 gives and needs no mark.
template <typename Narrow>
inline Narrow TruncToNarrow(float value) {
  return static_cast<Narrow>(static_cast<int32_t>(Select(FitsInt32(value), value, 0.0f)));
}

// The low 32 bits of the truncation toward zero to a signed 64-bit integer;
// -2^63, whose low bits are 0, for NaN, the infinities and |value| >= 2^63.
// An included value splits exactly into high * 2^32 + rest with |rest| below
// 2^32, and moving rest by 2^32 into the signed 32-bit range keeps its low
// bits, so 32-bit conversions suffice (packed float-to-64-bit conversions
// need AVX-512).
inline uint32_t TruncToInt64Low32(float value) {
  const float x = Select(FitsInt64(value), value, 0.0f);
  const float high = static_cast<float>(static_cast<int32_t>(x * 0x1p-32f));
  float rest = x - high * 0x1p32f;
  rest = rest - Select(rest >= 0x1p31f, 0x1p32f, 0.0f) + Select(rest < -0x1p31f, 0x1p32f, 0.0f);
  return static_cast<uint32_t>(static_cast<int32_t>(rest));
}

inline uint16_t FloatToHalfBits(float value) {
  const uint32_t f = FloatBits(value);
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t magnitude = f & 0x7FFFFFFFu;
  // Exponent rebias and mantissa rounding in one addition: 0x1000 is half of
  // the dropped unit, and a rounding carry moves on into the exponent.
  const uint32_t normal = ((magnitude + 0x1000u) >> 13) - (112u << 10);
  // Below 2^-14 the result counts units of 2^-24: truncating |value| * 2^24
  // is the shifted significand of the bit form, and 0 below 2^-24.
  const bool small = magnitude < 0x38800000u;
  const float tiny = Select(small, BitsFloat(magnitude), 0.0f);
  const auto subnormal = static_cast<uint32_t>(static_cast<int32_t>(tiny * 0x1p24f));
  uint32_t half = Select(small, subnormal, normal);
  half = Select(magnitude >= 0x47800000u, 0x7C00u, half);
  half = Select(magnitude > 0x7F800000u, 0x7E00u, half);
  return static_cast<uint16_t>(sign | half);
}

inline float HalfBitsToFloat(uint16_t half) {
  const uint32_t sign = (static_cast<uint32_t>(half) & 0x8000u) << 16;
  const uint32_t magnitude = half & 0x7FFFu;
  const uint32_t normal = (magnitude << 13) + (112u << 23);
  const uint32_t inf_nan = (magnitude << 13) | 0x7F800000u;
  // Subnormals and zeros are m * 2^-24, which a float holds exactly.
  const uint32_t subnormal =
      FloatBits(static_cast<float>(static_cast<int32_t>(magnitude)) * 0x1p-24f);
  uint32_t bits = Select(magnitude < 0x400u, subnormal, normal);
  bits = Select(magnitude >= 0x7C00u, inf_nan, bits);
  return BitsFloat(sign | bits);
}

constexpr bool IsFloatType(DataType dtype) { return dtype == FLOAT16 || dtype == FLOAT32; }

// The value of a source element as FLOAT32: exact for 8- and 16-bit integers
// and FLOAT16, rounded to nearest even for 32-bit integers.
template <DataType SRC>
inline float ToFloat(ElementOf<SRC> value) {
  if constexpr (SRC == FLOAT16) {
    return HalfBitsToFloat(value);
  } else {
    return static_cast<float>(value);
  }
}

// A FLOAT32 value as the destination element: truncated and cut to the low
// bits for integers, never clamped.
template <DataType DST>
inline ElementOf<DST> FromFloat(float value) {
  if constexpr (DST == FLOAT32) {
    return value;
  } else if constexpr (DST == FLOAT16) {
    return FloatToHalfBits(value);
  } else if constexpr (DST == UINT32) {
    return TruncToInt64Low32(value);
  } else if constexpr (DST == INT32) {
    return TruncToInt32(value);
  } else {
    return TruncToNarrow<ElementOf<DST>>(value);
  }
}

// Cells whose result is the source bit pattern.
template <DataType SRC, DataType DST>
constexpr bool IsBitCopy() {
  if constexpr (IsFloatType(SRC) || IsFloatType(DST)) {
    return SRC == DST;
  } else {
    return sizeof(ElementOf<SRC>) == sizeof(ElementOf<DST>);
  }
}

template <DataType SRC, DataType DST>
inline ElementOf<DST> CastElement(ElementOf<SRC> value) {
  if constexpr (SRC == DST) {
    return value;
  } else if constexpr (IsFloatType(SRC) || IsFloatType(DST)) {
    return FromFloat<DST>(ToFloat<SRC>(value));
  } else {
    // Integer to integer: extension, or the low bits read in the
    // destination's signedness.
    return static_cast<ElementOf<DST>>(value);
  }
}

}  // namespace vorn::cast
