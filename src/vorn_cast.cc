/*
 * Converts arrays between eight element types chosen at run time, also when source and destination
 * overlap. One switch fixes the source type and a second the destination type, which leads to one
 * of 64 CastRun instances. CastRun then picks a block copy, a fast loop, an ascending loop or a
 * staged copy from the overlap and alignment of the ranges. False means an unsupported type, a
 * null pointer, too large a count or no memory for staging.
 */
#include <cstring>
#include <memory>
#include <new>

#include "vorn_cast_loops.h"
#include "vorn_cast_rules.h"
#include "vorn_check.h"
#include "vorn_convert.h"

namespace vorn {
namespace {

// Above this count the byte sizes of the two ranges could not be formed.
constexpr uint64_t kMaxCount = UINT64_MAX / 4;

// The typed loops access memory through S* and D*, which is undefined for a misaligned address.
template <typename T>
bool IsAligned(const void* ptr) {
  return reinterpret_cast<uintptr_t>(ptr) % alignof(T) == 0;
}

// Whether converting in ascending order never writes over source bytes that
// are still to be read: the write of element k - 1 must end at or before the
// start of source element k for every k from 1 to count - 1. Both ends of
// that linear condition decide it.
bool AscendingIsExact(uintptr_t src, uint64_t src_size, uintptr_t dst, uint64_t dst_size,
                      uint64_t count) {
  // Signed 128-bit values are needed because the differences may be negative and last * growth can
  // exceed 64 bits. The count must be at least 1, or count - 1 would wrap; CastRun returns earlier
  // for 0.
  const __int128 lead = static_cast<__int128>(dst) - static_cast<__int128>(src);
  const __int128 growth = static_cast<__int128>(dst_size) - static_cast<__int128>(src_size);
  const __int128 last = static_cast<__int128>(count - 1);
  // Widening INT8 to INT16 with dst 8 bytes before src has lead -8 and growth 1. Nine elements
  // give -8 + 8 = 0 and pass; ten give 1 and fail. In place, INT32 to INT8 passes (growth -3),
  // while INT8 to INT32 fails (growth 3).
  return lead + growth <= 0 && lead + last * growth <= 0;
}

template <DataType SRC, DataType DST>
bool CastRun(const ElementOf<SRC>* src, void* dst, uint64_t count) {
  using S = ElementOf<SRC>;
  using D = ElementOf<DST>;
  // Tested before the pointers, so an empty cast succeeds even with null ones.
  if (count == 0) {
    return true;
  }
  VORN_CHECK_ERR(count <= kMaxCount, false, "element count", count);
  VORN_CHECK_ERR(src != nullptr && dst != nullptr, false);
  const auto src_begin = reinterpret_cast<uintptr_t>(src);
  const auto dst_begin = reinterpret_cast<uintptr_t>(dst);
  // Ranges that merely touch count as disjoint. The count limit above keeps these products from
  // wrapping, as no element is wider than 4 bytes.
  const bool disjoint =
      dst_begin + count * sizeof(D) <= src_begin || src_begin + count * sizeof(S) <= dst_begin;
  // Source and destination elements have the same size here, so one byte count serves both ranges.
  if constexpr (cast::IsBitCopy<SRC, DST>()) {
    if (disjoint) {
      cast::CopyDisjoint(src, dst, count * sizeof(S));
    } else {
      std::memmove(dst, src, count * sizeof(S));
    }
    return true;
  } else {
    if (disjoint && IsAligned<S>(src) && IsAligned<D>(dst)) {
      cast::CastDisjoint<SRC, DST>(src, static_cast<D*>(dst), count);
      return true;
    }
    // Misaligned disjoint ranges come here too, so the destination is passed untyped.
    if (disjoint || AscendingIsExact(src_begin, sizeof(S), dst_begin, sizeof(D), count)) {
      cast::CastAscending<SRC, DST>(src, dst, count);
      return true;
    }
    // The destination runs ahead of the source it overlaps: convert from a
    // copy so that no element is read after being overwritten.
    const uint64_t src_bytes = count * sizeof(S);
    // With nothrow, a shortage of memory becomes a false result instead of an exception.
    std::unique_ptr<unsigned char[]> stage(new (std::nothrow) unsigned char[src_bytes]);
    VORN_CHECK_ERR(stage != nullptr, false, "no memory to stage an overlapping cast of", src_bytes,
                   "bytes");
    std::memcpy(stage.get(), src, src_bytes);
    const auto* staged = reinterpret_cast<const S*>(stage.get());
    // Only the destination needs the test: storage from new unsigned char[] is aligned for any
    // element type that fits in it.
    if (IsAligned<D>(dst)) {
      cast::CastDisjoint<SRC, DST>(staged, static_cast<D*>(dst), count);
    } else {
      cast::CastAscending<SRC, DST>(staged, dst, count);
    }
    return true;
  }
}

}  // namespace

template <DataType SRC>
bool CastWithType(DataType dst_dtype, const ElementOf<SRC>* src, void* dst, uint64_t count) {
  switch (static_cast<uint32_t>(dst_dtype)) {
    case INT8: return CastRun<SRC, INT8>(src, dst, count);
    case UINT8: return CastRun<SRC, UINT8>(src, dst, count);
    case INT16: return CastRun<SRC, INT16>(src, dst, count);
    case UINT16: return CastRun<SRC, UINT16>(src, dst, count);
    case INT32: return CastRun<SRC, INT32>(src, dst, count);
    case UINT32: return CastRun<SRC, UINT32>(src, dst, count);
    case FLOAT16: return CastRun<SRC, FLOAT16>(src, dst, count);
    case FLOAT32: return CastRun<SRC, FLOAT32>(src, dst, count);
    default: return false;
  }
}

// The template's body is in this file, so callers elsewhere link against these instances. A new
// source type needs a line here and a case in the switches. FLOAT16 elements travel as uint16_t.
template bool CastWithType<INT8>(DataType, const int8_t*, void*, uint64_t);
template bool CastWithType<UINT8>(DataType, const uint8_t*, void*, uint64_t);
template bool CastWithType<INT16>(DataType, const int16_t*, void*, uint64_t);
template bool CastWithType<UINT16>(DataType, const uint16_t*, void*, uint64_t);
template bool CastWithType<INT32>(DataType, const int32_t*, void*, uint64_t);
template bool CastWithType<UINT32>(DataType, const uint32_t*, void*, uint64_t);
template bool CastWithType<FLOAT16>(DataType, const uint16_t*, void*, uint64_t);
template bool CastWithType<FLOAT32>(DataType, const float*, void*, uint64_t);

namespace {

template <DataType SRC>
bool CastFromBytes(DataType dst_dtype, const void* src_data, void* dst_data, uint64_t src_bytes) {
  using S = ElementOf<SRC>;
  // A trailing partial element is dropped: 10 bytes of FLOAT32 are 2 elements, and the last 2
  // bytes are ignored.
  return CastWithType<SRC>(dst_dtype, static_cast<const S*>(src_data), dst_data,
                           src_bytes / sizeof(S));
}

}  // namespace

// The size counts source bytes, so the destination may need more room: 8 bytes of INT8 become 32
// bytes of FLOAT32.
bool CastWithType(DataType src_dtype, DataType dst_dtype, const void* src_data, void* dst_data,
                  uint64_t src_bytes) {
  switch (static_cast<uint32_t>(src_dtype)) {
    case INT8: return CastFromBytes<INT8>(dst_dtype, src_data, dst_data, src_bytes);
    case UINT8: return CastFromBytes<UINT8>(dst_dtype, src_data, dst_data, src_bytes);
    case INT16: return CastFromBytes<INT16>(dst_dtype, src_data, dst_data, src_bytes);
    case UINT16: return CastFromBytes<UINT16>(dst_dtype, src_data, dst_data, src_bytes);
    case INT32: return CastFromBytes<INT32>(dst_dtype, src_data, dst_data, src_bytes);
    case UINT32: return CastFromBytes<UINT32>(dst_dtype, src_data, dst_data, src_bytes);
    case FLOAT16: return CastFromBytes<FLOAT16>(dst_dtype, src_data, dst_data, src_bytes);
    case FLOAT32: return CastFromBytes<FLOAT32>(dst_dtype, src_data, dst_data, src_bytes);
    default: return false;
  }
}

}  // namespace vorn
