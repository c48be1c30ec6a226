#include "backend/vorn_elf_sections.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <memory>

#include "vorn_buffer_check.h"

namespace vorn::binary {

namespace {

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

bool LibElfReady() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// A section's bytes; a section without bytes in the file has an empty list.
bool SectionBytes(Elf_Scn* scn, const GElf_Shdr& header, std::vector<uint8_t>& bytes) {
  Elf_Data* data = elf_rawdata(scn, nullptr);
  if (data == nullptr) {
    return header.sh_size == 0;
  }
  const auto* begin = static_cast<const uint8_t*>(data->d_buf);
  if (begin == nullptr) {
    return data->d_size == 0;
  }
  bytes.assign(begin, begin + data->d_size);
  return true;
}

// libelf takes a section header table that lies past the image's end for no
// table at all; the header's own count is checked too (with extended
// numbering the first entry holds the real count).
bool HeadersInside(Elf* elf, uint64_t size) {
  GElf_Ehdr header;
  size_t count = 0;
  if (gelf_getehdr(elf, &header) == nullptr || elf_getshdrnum(elf, &count) != 0) {
    return false;
  }
  if (header.e_shoff == 0 && header.e_shnum == 0) {
    return count == 0;
  }
  const uint64_t entries = std::max<uint64_t>({count, header.e_shnum, 1});
  return RangeFits(header.e_shoff, entries * header.e_shentsize, size);
}

// Every section's bytes must lie in the image, whether it is read or not: a
// cut image is refused as a whole.
bool ReadSections(Elf* elf, uint64_t size, std::vector<ElfProgramSection>& sections) {
  size_t names_index = 0;
  if (elf_kind(elf) != ELF_K_ELF || !HeadersInside(elf, size) ||
      elf_getshdrstrndx(elf, &names_index) != 0) {
    return false;
  }
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr) {
      return false;
    }
    if (header.sh_type != SHT_NOBITS && !RangeFits(header.sh_offset, header.sh_size, size)) {
      return false;
    }
    if (header.sh_type != SHT_PROGBITS) {
      continue;
    }
    const char* name = elf_strptr(elf, names_index, header.sh_name);
    ElfProgramSection section;
    if (name == nullptr || !SectionBytes(scn, header, section.bytes)) {
      return false;
    }
    section.name = name;
    sections.push_back(std::move(section));
  }
  return true;
}

}  // namespace

bool ReadElfProgramSections(const uint8_t* image, uint64_t size,
                            std::vector<ElfProgramSection>& sections) {
  sections.clear();
  if (image == nullptr || !LibElfReady()) {
    return false;
  }
  // libelf may convert the image in place, and model bytes are mapped
  // read-only: it reads a private copy.
  std::vector<char> copy(image, image + size);
  ElfHandle elf(elf_memory(copy.data(), copy.size()));
  if (elf == nullptr || !ReadSections(elf.get(), size, sections)) {
    sections.clear();
    return false;
  }
  return true;
}

}  // namespace vorn::binary
