#pragma once

// Small services shared by the whole library: environment settings, host
// memory, stride computations, a block visitor over N-dimensional shapes,
// vector and string helpers, the version text and the conversion of the
// model file's quantisation tables.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn_status.h"
#include "vorn_check.h"
#include "vorn_env.h"
#include "vorn_host_memory.h"

namespace vorn {

// Shapes, strides, offsets and block extents.
using I64_VEC = std::vector<int64_t>;

struct QuantInfo;
namespace binary {
struct QuantInfo;
}  // namespace binary

// Copies the table's scale, zero_point and block_shape vectors to the front
// of the matching vectors of `to`, growing them when shorter. False, with
// `to` unchanged, when the table has no scales.
bool QuantInfoConvert(const binary::QuantInfo& from, QuantInfo& to);
// As QuantInfoConvert: OK for true, ERR_UNDEFINED for false.
Status QuantInfoConvertToStatus(const binary::QuantInfo& from, QuantInfo& to);

// Row-major byte strides; an empty shape gives no strides. Shape [2, 3, 4]
// with 4-byte elements gives [48, 16, 4]. The products wrap on overflow;
// callers that take shapes from outside check them first.
I64_VEC ContiguousByteStrides(const I64_VEC& shape, uint64_t element_size);

// "v<version>\n- Git Commit: <state>\n- Build Time: <YYYY-MM-DD HH:MM:SS>".
const char* GetVersionString();

namespace utils {

// Contiguous byte strides for a dimension order given by `rank`: the dimension
// of smallest rank is innermost. Shape [2, 3, 4] with ranks [2, 0, 1] and
// 1-byte elements gives [12, 1, 3]. Empty when `rank` and `shape` differ in
// length.
I64_VEC GenContiguousStrideByRank(const I64_VEC& shape, const I64_VEC& rank, uint64_t element_size);

// The stable argsort of `values` behind `k` leading entries n + k - 1 down to
// n: [30, 10, 20] with k 2 gives [4, 3, 1, 2, 0].
I64_VEC ArgSortRank(const I64_VEC& values, uint64_t k);

I64_VEC ConcatVector(const I64_VEC& a, const I64_VEC& b);
// `a` without as many trailing characters as `b` has (the text of `b` is not
// compared; test EndsWith first); `a` whole when `b` is longer.
std::string RemoveSuffix(std::string a, std::string b);
bool EndsWith(std::string a, std::string b);
// True when every extent is greater than 0, also for an empty shape.
bool IsAllPositive(I64_VEC shape);

}  // namespace utils

namespace stl {

// Visits, in order, the start coordinate of every block of `shape` at the
// levels from `dim` on; one failed check line per level a failing visitor
// returns through.
template <typename T>
bool ForSubDims(const I64_VEC& shape, const I64_VEC& steps, I64_VEC& coord, size_t dim,
                const T& func) {
  if (dim == shape.size()) {
    return func(static_cast<const I64_VEC&>(coord));
  }
  const int64_t extent = shape[dim];
  const int64_t step = steps[dim];
  for (int64_t c = 0; c < extent; c += step) {
    coord[dim] = c;
    VORN_CHECK_ERR(ForSubDims<T>(shape, steps, coord, dim + 1, func), false);
    if (step >= extent - c) {
      break;
    }
  }
  return true;
}

// Calls `func(coordinate)` with the start coordinate of every block of
// `shape` cut into blocks of `steps`, the last dimension varying fastest, and
// stops at the first false. A dimension of extent below 1 visits nothing; a
// shape of rank 0 is visited once with an empty coordinate. `steps` needs one
// entry of at least 1 per dimension, else nothing is visited and the result
// is false.
template <typename T>
bool ForSubDims(const I64_VEC& shape, const I64_VEC& steps, const T& func) {
  VORN_CHECK_ERR(steps.size() == shape.size() &&
                     std::all_of(steps.begin(), steps.end(), [](int64_t s) { return s > 0; }),
                 false, "steps", VectorToString(steps), "for shape", VectorToString(shape));
  I64_VEC coord(shape.size(), 0);
  return ForSubDims<T>(shape, steps, coord, 0, func);
}

// Grows `dst` to the length of `src` when shorter (never shrinks it) and
// copies `src` to its front.
template <typename Src>
bool IterableCopy(const Src& src, I64_VEC& dst) {
  if (dst.size() < static_cast<size_t>(src.size())) {
    dst.resize(src.size());
  }
  std::copy(src.begin(), src.end(), dst.begin());
  return true;
}

// As above; an absent vector copies nothing.
template <typename Src>
bool IterableCopy(const Src* src, I64_VEC& dst) {
  return src == nullptr || IterableCopy(*src, dst);
}

}  // namespace stl
}  // namespace vorn
