/*
 * Turns a program image in memory into a header, an instruction table and constant data, copying
 * each part so the result does not depend on the image afterwards.
 */
#include "program_reader.h"

#include <cstring>

namespace vorn::sim {
namespace {

// [offset, offset + length) inside an image of `size` bytes, overflow-safe.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
  // The subtraction cannot wrap because the first test ran; for offset 10, length 5 and size 12, 5
  // exceeds 2 and the range is refused.
  return offset <= size && length <= size - offset;
}

}  // namespace

bool DecodeProgram(const uint8_t* image, uint64_t size, Program* program, std::string* error) {
  if (size < kProgramHeaderSize) {
    *error = "program shorter than its header";
    return false;
  }
  ProgramHeader header;
  std::memcpy(&header, image, sizeof(header));
  if (std::memcmp(header.magic, kProgramMagic, sizeof(header.magic)) != 0) {
    *error = "not a simulator program";
    return false;
  }
  if (header.version != kProgramVersion) {
    *error = "program version " + std::to_string(header.version) + " not supported";
    return false;
  }
  if (header.header_size != kProgramHeaderSize || header.instruction_size != kInstructionSize) {
    *error = "program header or instruction size not supported";
    return false;
  }
  const uint64_t table_bytes = static_cast<uint64_t>(header.instruction_count) * kInstructionSize;
  if (!Fits(header.instruction_offset, table_bytes, size)) {
    *error = "instruction table outside the program";
    return false;
  }
  if (!Fits(header.data_offset, header.data_size, size)) {
    *error = "constant data outside the program";
    return false;
  }
  // The program is written only from here on, so a refused image leaves it as it was.
  program->header = header;
  program->instructions.resize(header.instruction_count);
  // An empty vector may give a null data pointer, which memcpy must not receive.
  if (table_bytes != 0) {
    std::memcpy(program->instructions.data(), image + header.instruction_offset, table_bytes);
  }
  program->data.assign(image + header.data_offset, image + header.data_offset + header.data_size);
  return true;
}

}  // namespace vorn::sim
