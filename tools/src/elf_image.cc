/*
 * Builds a 64-bit little-endian ELF image with libelf in an anonymous memory file and returns its
 * bytes. BuildElfImage writes the file header, the sections of the plan in order, an optional
 * symbol table and finally the section-name table, and then a single elf_update lays out and
 * writes everything. Until that call libelf holds only pointers to the section contents, so the
 * buffers behind them must neither move nor change. ElfFile owns the descriptors and releases them
 * on every return path.
 */
#include "vorn_tools/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "alignment.h"
#include "writer_error.h"

namespace vorn::tools {

// Keeps the default type and flags of ElfSection. Data and Other start from this and override what
// differs.
ElfSection ElfSection::Program(std::string name, std::vector<uint8_t> bytes) {
  ElfSection section;
  section.name = std::move(name);
  section.bytes = std::move(bytes);
  return section;
}

ElfSection ElfSection::Data(std::string name, std::vector<uint8_t> bytes) {
  ElfSection section = Program(std::move(name), std::move(bytes));
  section.flags = SHF_ALLOC | SHF_WRITE;
  return section;
}

// Only the size is recorded: a NOBITS section takes up memory when loaded but no bytes in the
// file.
ElfSection ElfSection::Bss(std::string name, uint64_t size) {
  ElfSection section;
  section.name = std::move(name);
  section.type = SHT_NOBITS;
  section.flags = SHF_ALLOC | SHF_WRITE;
  section.nobits_size = size;
  return section;
}

// Flags of 0 mean the section is not allocated at load time. It also gets no function symbol, even
// with type SHT_PROGBITS, because WriteUserSections asks for the executable flag.
ElfSection ElfSection::Other(std::string name, uint32_t type, std::vector<uint8_t> bytes) {
  ElfSection section = Program(std::move(name), std::move(bytes));
  section.type = type;
  section.flags = 0;
  return section;
}

ElfImage& ElfImage::Add(ElfSection section) {
  sections.push_back(std::move(section));
  return *this;
}

namespace {

// Owns the memory file and the libelf descriptor of one image being written.
class ElfFile {
 public:
  ElfFile() = default;
  // A copy would end the same libelf descriptor and close the same file twice.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  // Ends the libelf descriptor before closing the file it works on. The checks cover an Open that
  // failed halfway.
  ~ElfFile() {
    if (elf_ != nullptr) {
      elf_end(elf_);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // elf_version has to come before other libelf calls, which need the version to be agreed first.
  // Each resource is stored in its member as soon as it exists, so the destructor cleans up after
  // a later failure.
  Status Open(std::string* error) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
      return Fail(error, "libelf is out of date: ", elf_errmsg(-1));
    }
    fd_ = memfd_create("vorn-kernel-image", MFD_CLOEXEC);
    if (fd_ < 0) {
      return FailWith(UNAVAILABLE, error, "memfd_create failed for a kernel image");
    }
    elf_ = elf_begin(fd_, ELF_C_WRITE, nullptr);
    if (elf_ == nullptr) {
      return Fail(error, "elf_begin failed: ", elf_errmsg(-1));
    }
    return OK;
  }

  Elf* elf() const { return elf_; }

  // Of use only after elf_update, since the file is empty before it. pread takes explicit offsets,
  // so it does not matter where libelf left the file position.
  Status ReadBack(std::vector<uint8_t>* out, std::string* error) const {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size < 0) {
      return FailWith(UNAVAILABLE, error, "cannot size the written kernel image");
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out->size()) {
      const ssize_t n = pread(fd_, out->data() + done, out->size() - done, done);
      // Zero is a failure too: the size came from fstat, so an early end means bytes are missing.
      // A short read just continues from `done`.
      if (n <= 0) {
        return FailWith(UNAVAILABLE, error, "cannot read the written kernel image back");
      }
      done += static_cast<size_t>(n);
    }
    return OK;
  }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

// Section-name string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  StringTable() : bytes_(1, 0) {}
  // Returns where the text starts, which is what name fields in ELF headers store. On a new table
  // ".text" gets offset 1 and the next name offset 7, after five characters and the terminator.
  // Equal names are not merged.
  uint32_t Add(const std::string& text) {
    const auto offset = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return offset;
  }
  // A data pointer taken from this is valid only until the next Add, which may reallocate the
  // bytes.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Appends one section whose contents stay in `bytes`, owned by the caller. Size and file offset
// are not set in the header, as elf_update works them out from the data descriptor. The first
// index returned is 1, because index 0 is the null section.
Status NewSection(Elf* elf, const GElf_Shdr& header, void* bytes, size_t size, Elf_Type type,
                  uint64_t align, size_t* index, std::string* error) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) {
    return Fail(error, "elf_newscn failed: ", elf_errmsg(-1));
  }
  Elf_Data* data = elf_newdata(scn);
  if (data == nullptr) {
    return Fail(error, "elf_newdata failed: ", elf_errmsg(-1));
  }
  data->d_buf = bytes;
  data->d_size = size;
  data->d_type = type;
  data->d_align = align;
  data->d_version = EV_CURRENT;
  // gelf_update_shdr takes a pointer to non-const, so it gets a copy.
  GElf_Shdr shdr = header;
  if (gelf_update_shdr(scn, &shdr) == 0) {
    return Fail(error, "gelf_update_shdr failed: ", elf_errmsg(-1));
  }
  *index = elf_ndxscn(scn);
  return OK;
}

// Comes before any section: the class chosen here decides the layout in which libelf keeps the
// section headers.
Status WriteHeader(Elf* elf, const ElfImage& image, std::string* error) {
  if (gelf_newehdr(elf, ELFCLASS64) == nullptr) {
    return Fail(error, "gelf_newehdr failed: ", elf_errmsg(-1));
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    return Fail(error, "gelf_getehdr failed: ", elf_errmsg(-1));
  }
  // Declares the byte order of the file; elf_update converts headers and symbols from host order
  // to it.
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr.e_type = image.file_type;
  ehdr.e_machine = image.machine;
  ehdr.e_version = EV_CURRENT;
  if (gelf_update_ehdr(elf, &ehdr) == 0) {
    return Fail(error, "gelf_update_ehdr failed: ", elf_errmsg(-1));
  }
  return OK;
}

// A separate step after WriteHeader, because the index is known only once the last section exists.
// The cast to 16 bits holds thanks to the section limit in BuildElfImage.
Status SetStringTableIndex(Elf* elf, size_t index, std::string* error) {
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    return Fail(error, "gelf_getehdr failed: ", elf_errmsg(-1));
  }
  ehdr.e_shstrndx = static_cast<uint16_t>(index);
  if (gelf_update_ehdr(elf, &ehdr) == 0) {
    return Fail(error, "gelf_update_ehdr failed: ", elf_errmsg(-1));
  }
  return OK;
}

// Everything libelf reads at elf_update time; it must outlive the update.
struct ImageBuffers {
  // One entry per section of the plan, empty for NOBITS. libelf points into the inner vectors, so
  // none may be resized before the update.
  std::vector<std::vector<uint8_t>> section_bytes;
  std::vector<Elf64_Sym> symbols;
  StringTable symbol_names;
  StringTable section_names;
};

Status WriteUserSections(Elf* elf, const ElfImage& image, ImageBuffers* buffers,
                         std::string* error) {
  buffers->section_bytes.reserve(image.sections.size());
  // ELF reserves symbol 0 as the null symbol, so real symbols start at 1.
  buffers->symbols.push_back(Elf64_Sym{});
  for (const ElfSection& section : image.sections) {
    // Stricter than ELF itself, which allows an alignment of 0; here even an unaligned section has
    // to say 1.
    if (!IsValidAlignment(section.align)) {
      return Fail(error, "section ", section.name,
                  " has an alignment that is not a power of two up to ", kMaxAlignment);
    }
    const bool nobits = section.type == SHT_NOBITS;
    // Any bytes given for a NOBITS section are ignored. The empty entry keeps back() on the
    // current section.
    buffers->section_bytes.push_back(nobits ? std::vector<uint8_t>() : section.bytes);
    GElf_Shdr shdr{};
    shdr.sh_name = buffers->section_names.Add(section.name);
    shdr.sh_type = section.type;
    shdr.sh_flags = section.flags;
    shdr.sh_addralign = section.align;
    size_t index = 0;
    std::vector<uint8_t>& bytes = buffers->section_bytes.back();
    // A NOBITS section carries its size in a data descriptor without a buffer.
    VORN_TOOLS_RETURN_IF_ERROR(NewSection(elf, shdr, nobits ? nullptr : bytes.data(),
                                          nobits ? section.nobits_size : bytes.size(), ELF_T_BYTE,
                                          section.align, &index, error));
    // Each executable section gets one global function symbol with the section's name, starting at
    // value 0 and as long as the section. Symbols are gathered even if the image wants no symbol
    // table; they are then simply not written.
    if (section.type == SHT_PROGBITS && (section.flags & SHF_EXECINSTR) != 0) {
      Elf64_Sym sym{};
      sym.st_name = buffers->symbol_names.Add(section.name);
      sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
      sym.st_shndx = static_cast<uint16_t>(index);
      sym.st_size = bytes.size();
      buffers->symbols.push_back(sym);
    }
  }
  return OK;
}

// Runs after WriteUserSections, once all symbols and their names are in place, since data pointers
// are handed to libelf here. Two executable sections give three entries with the null symbol, 3 *
// 24 = 72 bytes.
Status WriteSymbolTable(Elf* elf, ImageBuffers* buffers, std::string* error) {
  // The string table goes first so that the symbol table can link to it.
  GElf_Shdr strtab{};
  strtab.sh_name = buffers->section_names.Add(".strtab");
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_addralign = 1;
  size_t strtab_index = 0;
  std::vector<uint8_t>& names = buffers->symbol_names.bytes();
  VORN_TOOLS_RETURN_IF_ERROR(
      NewSection(elf, strtab, names.data(), names.size(), ELF_T_BYTE, 1, &strtab_index, error));
  GElf_Shdr symtab{};
  symtab.sh_name = buffers->section_names.Add(".symtab");
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_addralign = 8;
  symtab.sh_entsize = sizeof(Elf64_Sym);
  symtab.sh_link = static_cast<uint32_t>(strtab_index);
  symtab.sh_info = 1;  // every symbol after the null one is global
  size_t symtab_index = 0;
  return NewSection(elf, symtab, buffers->symbols.data(),
                    buffers->symbols.size() * sizeof(Elf64_Sym), ELF_T_SYM, 8, &symtab_index,
                    error);
}

}  // namespace

// The 4 stands for the null section, .strtab, .symtab and .shstrtab. SHN_LORESERVE is 65280, so
// 65275 sections pass and 65276 are refused, with or without a symbol table.
Status BuildElfImage(const ElfImage& image, std::vector<uint8_t>* out, std::string* error) {
  // The section index lives in 16-bit fields without extended numbering.
  if (image.sections.size() + 4 >= SHN_LORESERVE) {
    return Fail(error, "too many sections for one kernel image: ", image.sections.size());
  }
  ElfFile file;
  VORN_TOOLS_RETURN_IF_ERROR(file.Open(error));
  VORN_TOOLS_RETURN_IF_ERROR(WriteHeader(file.elf(), image, error));
  // Declared in this scope so that it outlives elf_update below.
  ImageBuffers buffers;
  VORN_TOOLS_RETURN_IF_ERROR(WriteUserSections(file.elf(), image, &buffers, error));
  if (image.symbol_table) {
    VORN_TOOLS_RETURN_IF_ERROR(WriteSymbolTable(file.elf(), &buffers, error));
  }
  GElf_Shdr shstrtab{};
  // The table holds its own name too. This must be the last Add, before the data pointer and the
  // size are taken.
  shstrtab.sh_name = buffers.section_names.Add(".shstrtab");
  shstrtab.sh_type = SHT_STRTAB;
  shstrtab.sh_addralign = 1;
  std::vector<uint8_t>& names = buffers.section_names.bytes();
  size_t shstrtab_index = 0;
  VORN_TOOLS_RETURN_IF_ERROR(NewSection(file.elf(), shstrtab, names.data(), names.size(),
                                        ELF_T_BYTE, 1, &shstrtab_index, error));
  VORN_TOOLS_RETURN_IF_ERROR(SetStringTableIndex(file.elf(), shstrtab_index, error));
  // Lays out the sections and writes the file in one go; until here the memory file is empty.
  if (elf_update(file.elf(), ELF_C_WRITE) < 0) {
    return Fail(error, "elf_update failed: ", elf_errmsg(-1));
  }
  return file.ReadBack(out, error);
}

}  // namespace vorn::tools
