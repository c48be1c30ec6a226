#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"
#include "memory.h"

namespace vorn::sim {

// The parameter words of one launch, from the header word on, copied at the
// call: a 64-byte header area (mark, area size, FlatBuffer length in words,
// checksum) and a "QZVA" FlatBuffer.
class ParamBlock {
 public:
  // Checks the header and verifies the FlatBuffer; `error` says what is wrong.
  static bool Check(const std::vector<uint64_t>& words, std::string* error);
  // `words` passed Check.
  explicit ParamBlock(std::vector<uint64_t> words);

  const std::vector<uint64_t>& words() const { return words_; }
  int64_t rounds() const;
  uint64_t schd_info() const;

  struct Arrays {
    std::vector<uint64_t> in_out;
    std::vector<uint64_t> weights;
    std::vector<uint64_t> workspaces;
  };
  // The addresses of the three arrays, read from device memory where the
  // block points to it; false with `fault` set when they cannot be read.
  bool ResolveArrays(const Memory& memory, const FaultSite& site, Arrays* arrays,
                     DeviceFault* fault) const;

 private:
  std::vector<uint64_t> words_;
};

}  // namespace vorn::sim
