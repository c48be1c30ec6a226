#pragma once

// Reading the loadable program sections of a kernel image (an ELF file held
// in memory). Both chip families upload these sections to device memory.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::binary {

struct ElfProgramSection {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every SHT_PROGBITS section of the image, in section order, with its name
// and bytes; other section types are skipped. False, with `sections` left
// empty, when the bytes are no readable ELF image: a truncated file, section
// headers or data outside the image, a name outside the name table.
bool ReadElfProgramSections(const uint8_t* image, uint64_t size,
                            std::vector<ElfProgramSection>& sections);

}  // namespace vorn::binary
