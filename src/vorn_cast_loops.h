#pragma once

// The element loops of the casts, one per pair of types and instruction set.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "vorn_cast_rules.h"
#include "vorn_cpu_features.h"

namespace vorn::cast {

// Elements per step of the vector loop. A fixed trip count lets the
// compiler vectorise the step completely at every optimisation level.
constexpr uint64_t kCastStep = 64;

// From this destination size on the loops write with non-temporal stores:
// such a destination does not stay in the cache anyway, and streaming it out
// saves reading every destination line before it is overwritten.
constexpr uint64_t kStreamBytes = uint64_t{8} << 20;

constexpr uint64_t kVectorBytes = sizeof(__m128i);

enum class Isa { kBaseline, kAvx2 };

template <DataType SRC, DataType DST>
[[gnu::always_inline]] inline void CastScalar(const ElementOf<SRC>* __restrict src,
                                              ElementOf<DST>* __restrict dst, uint64_t begin,
                                              uint64_t end) {
  for (uint64_t i = begin; i < end; ++i) {
    dst[i] = CastElement<SRC, DST>(src[i]);
  }
}

// The low 8 bits of T32 for one step of FLOAT32 values. The packed truncating
// conversion is defined for every input and gives -2^31, whose low 8 bits
// are 0, for exactly the inputs that T32 sends there; it replaces the range
// test that the plain C++ form needs. The plain form also packs its range
// masks along with the values, which doubles the work of this pair.
template <typename Byte>
[[gnu::target("avx2")]] inline void TruncateStepToBytesAvx2(const float* __restrict src,
                                                            Byte* __restrict dst) {
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (uint64_t j = 0; j < kCastStep; j += sizeof(__m256i)) {
    __m256i lanes[4];
    for (uint64_t k = 0; k < 4; ++k) {
      lanes[k] = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(src + j + 8 * k)), low_byte);
    }
    // The packs work within 128-bit lanes; the permutation puts the four
    // groups of eight back in order.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(lanes[0], lanes[1]),
                                              _mm256_packus_epi32(lanes[2], lanes[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
}

// One step of kCastStep elements.
template <DataType SRC, DataType DST, Isa ISA>
[[gnu::always_inline]] inline void CastStep(const ElementOf<SRC>* __restrict src,
                                            ElementOf<DST>* __restrict dst) {
  if constexpr (ISA == Isa::kAvx2 && SRC == FLOAT32 && (DST == INT8 || DST == UINT8)) {
    TruncateStepToBytesAvx2(src, dst);
  } else {
    for (uint64_t j = 0; j < kCastStep; ++j) {
      dst[j] = CastElement<SRC, DST>(src[j]);
    }
  }
}

// Each step converts into a small aligned block that stays in L1 and then
// streams it out, so that the conversion itself needs no streaming form.
template <DataType SRC, DataType DST, Isa ISA>
[[gnu::always_inline]] inline void CastStreaming(const ElementOf<SRC>* __restrict src,
                                                 ElementOf<DST>* __restrict dst, uint64_t count) {
  using D = ElementOf<DST>;
  constexpr uint64_t kVectors = kCastStep * sizeof(D) / kVectorBytes;
  uint64_t i =
      (kVectorBytes - reinterpret_cast<uintptr_t>(dst) % kVectorBytes) % kVectorBytes / sizeof(D);
  CastScalar<SRC, DST>(src, dst, 0, i);
  alignas(kVectorBytes) D step[kCastStep];
  for (; i + kCastStep <= count; i += kCastStep) {
    CastStep<SRC, DST, ISA>(src + i, step);
    auto* out = reinterpret_cast<__m128i*>(dst + i);
    const auto* in = reinterpret_cast<const __m128i*>(step);
    for (uint64_t v = 0; v < kVectors; ++v) {
      _mm_stream_si128(out + v, _mm_load_si128(in + v));
    }
  }
  _mm_sfence();
  CastScalar<SRC, DST>(src, dst, i, count);
}

// Disjoint ranges, each aligned for its element type. The body is compiled
// into one function per instruction set below; everything it calls is
// inlined into that function, so the wider set reaches every element.
template <DataType SRC, DataType DST, Isa ISA>
[[gnu::always_inline]] inline void CastDisjointBody(const ElementOf<SRC>* __restrict src,
                                                    ElementOf<DST>* __restrict dst,
                                                    uint64_t count) {
  if (count * sizeof(ElementOf<DST>) >= kStreamBytes) {
    CastStreaming<SRC, DST, ISA>(src, dst, count);
    return;
  }
  uint64_t i = 0;
  for (; i + kCastStep <= count; i += kCastStep) {
    CastStep<SRC, DST, ISA>(src + i, dst + i);
  }
  CastScalar<SRC, DST>(src, dst, i, count);
}

template <DataType SRC, DataType DST>
void CastDisjointBaseline(const ElementOf<SRC>* src, ElementOf<DST>* dst, uint64_t count) {
  CastDisjointBody<SRC, DST, Isa::kBaseline>(src, dst, count);
}

template <DataType SRC, DataType DST>
[[gnu::target("avx2")]] void CastDisjointAvx2(const ElementOf<SRC>* src, ElementOf<DST>* dst,
                                              uint64_t count) {
  CastDisjointBody<SRC, DST, Isa::kAvx2>(src, dst, count);
}

template <DataType SRC, DataType DST>
void CastDisjoint(const ElementOf<SRC>* src, ElementOf<DST>* dst, uint64_t count) {
  if (HasAvx2()) {
    CastDisjointAvx2<SRC, DST>(src, dst, count);
  } else {
    CastDisjointBaseline<SRC, DST>(src, dst, count);
  }
}

// A byte copy between disjoint ranges, streamed like the conversions when
// the destination is large.
inline void CopyDisjoint(const void* src, void* dst, uint64_t bytes) {
  if (bytes < kStreamBytes) {
    std::memcpy(dst, src, bytes);
    return;
  }
  const auto* from = static_cast<const unsigned char*>(src);
  auto* to = static_cast<unsigned char*>(dst);
  const uint64_t head =
      (kVectorBytes - reinterpret_cast<uintptr_t>(to) % kVectorBytes) % kVectorBytes;
  std::memcpy(to, from, head);
  uint64_t i = head;
  for (; i + 4 * kVectorBytes <= bytes; i += 4 * kVectorBytes) {
    const auto* in = reinterpret_cast<const __m128i*>(from + i);
    auto* out = reinterpret_cast<__m128i*>(to + i);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  _mm_sfence();
  std::memcpy(to + i, from + i, bytes - i);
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
