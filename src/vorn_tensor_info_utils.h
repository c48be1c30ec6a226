#pragma once

// Shape and stride arithmetic of tensor descriptions. Every size here is
// computed exactly or not at all: a result that would overflow 64 bits (or,
// for byte counts, fall below zero) is reported as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

namespace utils {

std::optional<int64_t> CheckedMul(int64_t a, int64_t b);
std::optional<int64_t> CheckedAdd(int64_t a, int64_t b);
// a rounded up to a multiple of `align` (> 0).
std::optional<uint64_t> CheckedRoundUp(uint64_t a, uint64_t align);

// Row-major byte strides of `shape` for `element_size`. Returns false when a
// stride does not fit; such strides are left at INT64_MAX, so that any size
// computed from them fails too.
bool CheckedContiguousStrides(const std::vector<int64_t>& shape, uint64_t element_size,
                              std::vector<int64_t>& out);
// Product of the dimensions times `element_size`; absent on overflow or when
// a dimension is negative.
std::optional<uint64_t> CheckedContiguousSize(const std::vector<int64_t>& shape,
                                              uint64_t element_size);

// The bytes from the first byte to one past the last element: `base` plus
// (extent - 1) x stride for every dimension of extent 2 or more. 0 when the
// vectors differ in length, `base` when both are empty.
std::optional<uint64_t> StridedSpanSize(const std::vector<int64_t>& shape,
                                        const std::vector<int64_t>& strides, uint64_t base);
// The largest extent x stride over the dimensions, starting from 0. 0 when the
// vectors differ in length, `default_value` when both are empty.
std::optional<int64_t> MaxDimSpan(const std::vector<int64_t>& shape,
                                  const std::vector<int64_t>& strides, int64_t default_value);

}  // namespace utils

// Equal vectors, or one empty and the other exactly [1] (a scalar).
bool IsSameShape(const std::vector<int64_t>& x, const std::vector<int64_t>& y);
bool IsSameStride(const std::vector<int64_t>& x, const std::vector<int64_t>& y);
// The values in decimal joined by `separator`, in "[" "]" when `brackets`.
std::string DimsToString(const std::vector<int64_t>& values, const std::string& separator = ",",
                         bool brackets = true);

}  // namespace vorn
