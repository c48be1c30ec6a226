#include "vorn_tensor_info_utils.h"

#include <algorithm>
#include <limits>

namespace vorn {

namespace utils {

std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

std::optional<uint64_t> CheckedRoundUp(uint64_t a, uint64_t align) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, align - 1, &sum)) {
    return std::nullopt;
  }
  return sum - sum % align;
}

bool CheckedContiguousStrides(const std::vector<int64_t>& shape, uint64_t element_size,
                              std::vector<int64_t>& out) {
  constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();
  out.assign(shape.size(), kSaturated);
  if (element_size > static_cast<uint64_t>(kSaturated)) {
    return shape.empty();
  }
  std::optional<int64_t> stride = static_cast<int64_t>(element_size);
  for (size_t i = shape.size(); i-- > 0;) {
    if (!stride) {
      return false;
    }
    out[i] = *stride;
    stride = CheckedMul(*stride, shape[i]);
  }
  return true;
}

std::optional<uint64_t> CheckedContiguousSize(const std::vector<int64_t>& shape,
                                              uint64_t element_size) {
  if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) {
    return std::nullopt;
  }
  uint64_t size = element_size;
  for (int64_t dim : shape) {
    if (__builtin_mul_overflow(size, static_cast<uint64_t>(dim), &size)) {
      return std::nullopt;
    }
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return size;
}

std::optional<uint64_t> StridedSpanSize(const std::vector<int64_t>& shape,
                                        const std::vector<int64_t>& strides, uint64_t base) {
  if (shape.size() != strides.size()) {
    return 0;
  }
  if (base > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  std::optional<int64_t> span = static_cast<int64_t>(base);
  for (size_t i = 0; i < shape.size() && span; ++i) {
    if (shape[i] >= 2) {
      const std::optional<int64_t> step = CheckedMul(shape[i] - 1, strides[i]);
      span = step ? CheckedAdd(*span, *step) : std::nullopt;
    }
  }
  if (!span || *span < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*span);
}

std::optional<int64_t> MaxDimSpan(const std::vector<int64_t>& shape,
                                  const std::vector<int64_t>& strides, int64_t default_value) {
  if (shape.size() != strides.size()) {
    return 0;
  }
  if (shape.empty()) {
    return default_value;
  }
  int64_t largest = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    const std::optional<int64_t> span = CheckedMul(shape[i], strides[i]);
    if (!span) {
      return std::nullopt;
    }
    largest = std::max(largest, *span);
  }
  return largest;
}

}  // namespace utils

bool IsSameShape(const std::vector<int64_t>& x, const std::vector<int64_t>& y) {
  if (x == y) {
    return true;
  }
  const std::vector<int64_t> scalar{1};
  return (x.empty() && y == scalar) || (y.empty() && x == scalar);
}

bool IsSameStride(const std::vector<int64_t>& x, const std::vector<int64_t>& y) {
  return IsSameShape(x, y);
}

std::string DimsToString(const std::vector<int64_t>& values, const std::string& separator,
                         bool brackets) {
  std::string text = brackets ? "[" : "";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += std::to_string(values[i]);
  }
  if (brackets) {
    text += "]";
  }
  return text;
}

}  // namespace vorn
