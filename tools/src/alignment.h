#pragma once

#include <cstdint>

namespace vorn::tools {

// Alignments of weights and ELF sections: a power of two, at most 64 KiB, so a
// typing error cannot pad a file to gigabytes.
inline constexpr uint64_t kMaxAlignment = 64 * 1024;

inline bool IsValidAlignment(uint64_t v) {
  return v != 0 && v <= kMaxAlignment && (v & (v - 1)) == 0;
}

}  // namespace vorn::tools
