#pragma once

// Reads ELF files through binutils' readelf, an implementation independent of
// the libelf the writer uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::tools::testing {

struct ReadelfSection {
  std::string name;
  std::string type;  // as readelf prints it: PROGBITS, NOBITS, SYMTAB, ...
  uint64_t size = 0;
  std::string flags;
};

// Whether readelf can be run at all.
bool ReadelfAvailable();

// The section table of `path` without the null section; nullopt when readelf
// fails or finds no section table.
std::optional<std::vector<ReadelfSection>> ReadelfSections(const std::string& path);

// The bytes of section `name`, from readelf's hex dump.
std::optional<std::vector<uint8_t>> ReadelfSectionBytes(const std::string& path,
                                                        const std::string& name);

// The names of the symbols of ".symtab".
std::optional<std::vector<std::string>> ReadelfSymbols(const std::string& path);

// readelf's header line "Machine: ..." text, e.g. "RISC-V".
std::optional<std::string> ReadelfMachine(const std::string& path);

}  // namespace vorn::tools::testing
