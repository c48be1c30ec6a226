#pragma once

// Range tests for offsets and sizes that come from callers or model data,
// written so that no sum can wrap around.

#include <cstdint>

#include "vorn_check.h"

namespace vorn {

// offset + size <= limit, computed without overflow.
inline bool RangeFits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

}  // namespace vorn

// A plain check whose logged condition is `text` rather than the tested
// expression: the overflow-safe form of a range test is logged in the
// arithmetic form readers know.
#define VORN_CHECK_ERR_AS(ok, text, result, ...)                                   \
  do {                                                                             \
    if (VORN_UNLIKELY(!(ok))) {                                                    \
      VORN_LOG(kError) << VORN_SOURCE_LOCATION << "'" text "' FAILED!"             \
                       << " [Status: 0]" << ::vorn::MakeCheckMessage(__VA_ARGS__); \
      return result;                                                               \
    }                                                                              \
  } while (0)
