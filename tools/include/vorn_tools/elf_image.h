#pragma once

// Kernel images: small ELF64 little-endian files whose PROGBITS sections
// carry kernel programs. The backend uploads every PROGBITS section and
// launches those whose name contains the model's name or "kernel_entry".

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn_status.h"

namespace vorn::tools {

// The section name that marks an entry kernel whatever the model is called.
inline constexpr const char* kKernelEntrySection = "kernel_entry";

struct ElfSection {
  std::string name;
  uint32_t type = 1;     // SHT_PROGBITS
  uint64_t flags = 0x6;  // SHF_ALLOC | SHF_EXECINSTR
  uint64_t align = 8;    // a power of two up to 64 KiB
  std::vector<uint8_t> bytes;
  uint64_t nobits_size = 0;  // the size of a NOBITS section, which has no bytes

  // An executable PROGBITS section holding one kernel program.
  static ElfSection Program(std::string name, std::vector<uint8_t> bytes);
  // A writable PROGBITS section that is not executed (a kernel's tables).
  static ElfSection Data(std::string name, std::vector<uint8_t> bytes);
  // A NOBITS section of `size` bytes: no data in the file.
  static ElfSection Bss(std::string name, uint64_t size);
  // A section of any other type (a note, for example) with bytes.
  static ElfSection Other(std::string name, uint32_t type, std::vector<uint8_t> bytes);
};

struct ElfImage {
  uint16_t machine = 243;  // EM_RISCV: the cores of both chip families
  uint16_t file_type = 1;  // ET_REL: sections only, no segments
  std::vector<ElfSection> sections;
  // Adds ".symtab" and ".strtab" with one function symbol per executable
  // section, as a compiler does; the backend must skip both.
  bool symbol_table = true;

  ElfImage& Add(ElfSection section);
};

// Lays the image out with libelf. The result is the whole file.
Status BuildElfImage(const ElfImage& image, std::vector<uint8_t>* out, std::string* error);

}  // namespace vorn::tools
