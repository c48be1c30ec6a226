#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn_sim/program.h"

namespace vorn::sim {

struct Program {
  ProgramHeader header{};
  std::vector<Instruction> instructions;
  std::vector<uint8_t> data;
};

// Checks the header and that every part lies inside the image; the error
// text says what is wrong.
bool DecodeProgram(const uint8_t* image, uint64_t size, Program* program, std::string* error);

}  // namespace vorn::sim
