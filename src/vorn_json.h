#pragma once

// picojson as the library uses it: with 64-bit integers, so that sizes,
// offsets and addresses keep every bit instead of passing through a double.
// Every source that uses picojson includes it through this header.

#ifndef PICOJSON_USE_INT64
#define PICOJSON_USE_INT64
#endif
#include <picojson.h>

#include <cstdint>

namespace vorn {

inline picojson::value JsonInt(int64_t value) { return picojson::value(value); }

// Unsigned values are stored bit for bit: 2^63 and above come out negative.
inline picojson::value JsonUInt(uint64_t value) {
  return picojson::value(static_cast<int64_t>(value));
}

}  // namespace vorn
