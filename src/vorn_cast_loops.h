#pragma once

// The element loops of the casts, one per pair of types.

#include <cstdint>
#include <cstring>

#include "vorn_cast_rules.h"

namespace vorn::cast {

// Elements per step of the vector loop. A fixed trip count lets the
// compiler vectorise the step completely at every optimisation level.
constexpr uint64_t kCastStep = 64;

// Disjoint, aligned ranges.
template <DataType SRC, DataType DST>
void CastDisjoint(const ElementOf<SRC>* __restrict src, ElementOf<DST>* __restrict dst,
                  uint64_t count) {
  uint64_t i = 0;
  for (; i + kCastStep <= count; i += kCastStep) {
    for (uint64_t j = 0; j < kCastStep; ++j) {
      dst[i + j] = CastElement<SRC, DST>(src[i + j]);
    }
  }
  for (; i < count; ++i) {
    dst[i] = CastElement<SRC, DST>(src[i]);
  }
}

// Any ranges for which ascending order is exact, aligned or not: each element
// is read before it is written, through byte copies that may alias anything.
template <DataType SRC, DataType DST>
void CastAscending(const void* src, void* dst, uint64_t count) {
  using S = ElementOf<SRC>;
  using D = ElementOf<DST>;
  const auto* from = static_cast<const unsigned char*>(src);
  auto* to = static_cast<unsigned char*>(dst);
  for (uint64_t i = 0; i < count; ++i) {
    S value;
    std::memcpy(&value, from + i * sizeof(S), sizeof(S));
    const D result = CastElement<SRC, DST>(value);
    std::memcpy(to + i * sizeof(D), &result, sizeof(D));
  }
}

}  // namespace vorn::cast
