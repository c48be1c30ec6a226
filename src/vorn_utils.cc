/*
 * Computes strides and orderings over dimension lists, with a few vector and string helpers. Both
 * stride functions first count in elements, then scale to bytes. Both sorts order indices instead
 * of values and are stable, so equal keys keep their original order.
 */
#include "vorn_utils.h"

#include <numeric>

namespace vorn {

namespace {

// Products in unsigned arithmetic: a shape too large for 64 bits wraps
// instead of overflowing a signed value.
int64_t WrappingMul(int64_t a, uint64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * b);
}

void ScaleBy(I64_VEC& values, uint64_t factor) {
  for (int64_t& value : values) {
    value = WrappingMul(value, factor);
  }
}

I64_VEC IotaIndices(size_t n) {
  I64_VEC indices(n);
  std::iota(indices.begin(), indices.end(), int64_t{0});
  return indices;
}

}  // namespace

// Row-major: the last dimension is innermost. Shape {2, 3, 4} with 4-byte elements gives {12, 4,
// 1}, then {48, 16, 4}.
I64_VEC ContiguousByteStrides(const I64_VEC& shape, uint64_t element_size) {
  I64_VEC strides(shape.size());
  if (shape.empty()) {
    return strides;
  }
  strides.back() = 1;
  for (size_t i = shape.size() - 1; i > 0; --i) {
    strides[i - 1] = WrappingMul(strides[i], static_cast<uint64_t>(shape[i]));
  }
  ScaleBy(strides, element_size);
  return strides;
}

namespace utils {

// The dimension with the lowest rank is innermost. Shape {2, 3, 4}, rank {0, 2, 1} and 1-byte
// elements visit dimensions 0, 2, 1 and give {1, 8, 2}.
I64_VEC GenContiguousStrideByRank(const I64_VEC& shape, const I64_VEC& rank,
                                  uint64_t element_size) {
  const size_t n = shape.size();
  VORN_CHECK_ERR(rank.size() == n, I64_VEC(), "Shape not equal with rank");
  I64_VEC order = IotaIndices(n);
  std::stable_sort(order.begin(), order.end(),
                   [&rank](int64_t a, int64_t b) { return rank[a] < rank[b]; });
  I64_VEC strides(n);
  int64_t product = 1;
  for (const int64_t dim : order) {
    strides[dim] = product;
    product = WrappingMul(product, static_cast<uint64_t>(shape[dim]));
  }
  ScaleBy(strides, element_size);
  return strides;
}

// Puts k new indices, counting down from n + k - 1, before the sorted ones: values {5, 1, 3} with
// k = 2 give {4, 3, 1, 2, 0}.
I64_VEC ArgSortRank(const I64_VEC& values, uint64_t k) {
  const uint64_t n = values.size();
  I64_VEC order = IotaIndices(values.size());
  std::stable_sort(order.begin(), order.end(),
                   [&values](int64_t a, int64_t b) { return values[a] < values[b]; });
  I64_VEC result;
  result.reserve(n + k);
  for (uint64_t i = 0; i < k; ++i) {
    result.push_back(static_cast<int64_t>(n + k - 1 - i));
  }
  result.insert(result.end(), order.begin(), order.end());
  return result;
}

I64_VEC ConcatVector(const I64_VEC& a, const I64_VEC& b) {
  I64_VEC result;
  result.reserve(a.size() + b.size());
  result.insert(result.end(), a.begin(), a.end());
  result.insert(result.end(), b.begin(), b.end());
  return result;
}

// Cuts by length without comparing the text, so a caller that needs a real match tests EndsWith
// first.
std::string RemoveSuffix(std::string a, std::string b) {
  if (b.size() > a.size()) {
    return a;
  }
  a.resize(a.size() - b.size());
  return a;
}

bool EndsWith(std::string a, std::string b) {
  return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
}

// True for an empty shape.
bool IsAllPositive(I64_VEC shape) {
  return std::all_of(shape.begin(), shape.end(), [](int64_t extent) { return extent > 0; });
}

}  // namespace utils
}  // namespace vorn
