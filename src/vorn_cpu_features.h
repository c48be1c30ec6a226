#pragma once

// Instruction sets that the conversion loops choose between at run time.

namespace vorn::cast {

// Whether the processor runs AVX2, asked once per process.
inline bool HasAvx2() {
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has_avx2;
}

}  // namespace vorn::cast
