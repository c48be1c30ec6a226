/*
 * Writes ELF images to a temporary file and lets the readelf tool list them, so the writer is
 * checked by an independent parser. The fixture picks the path in SetUp, Write builds and stores
 * an image there, and the tests then query that path for sections, bytes, machine and symbols.
 * Without readelf the fixture tests are skipped. The alignment test needs no tool, because it
 * expects the build itself to fail.
 */
#include "vorn_tools/elf_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "readelf_reader.h"
#include "vorn_tools/model_writer.h"

namespace vorn::tools {
namespace {

using testing::ReadelfAvailable;
using testing::ReadelfMachine;
using testing::ReadelfSection;
using testing::ReadelfSectionBytes;
using testing::ReadelfSections;
using testing::ReadelfSymbols;

// Values wrap modulo 256, and the odd step 7 gives 256 different bytes before the pattern repeats,
// so shifted content shows up. Seed 200 with size 5 gives 200, 207, 214, 221, 228.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return bytes;
}

class ElfImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReadelfAvailable()) {
      // A skip in SetUp also keeps gtest from running the test body.
      GTEST_SKIP() << "readelf is not installed";
    }
    path_ = ::testing::TempDir() + "vorn_elf_image_" + std::to_string(getpid()) + ".elf";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well. A second call in one test writes to the same path.
  void Write(const ElfImage& image) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_EQ(BuildElfImage(image, &bytes, &error), OK) << error;
    ASSERT_EQ(WriteBytesFile(bytes, path_, &error), OK) << error;
  }

  // Returns a pointer into the caller's vector, or null when no section has the name; the vector
  // must outlive the pointer.
  const ReadelfSection* Find(const std::vector<ReadelfSection>& sections, const std::string& name) {
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const ReadelfSection& s) { return s.name == name; });
    return it == sections.end() ? nullptr : &*it;
  }

  std::string path_;
};

// A kernel image as a compiler leaves it: entry programs, a data table, a
// NOBITS area, a note and the symbol tables; the backend must tell them apart
// by type, so every type and byte has to survive as written.
TEST_F(ElfImageTest, ReadelfListsEverySectionWithItsTypeSizeAndBytes) {
  const std::vector<uint8_t> entry = Pattern(200, 1);
  const std::vector<uint8_t> model = Pattern(37, 90);
  const std::vector<uint8_t> table = Pattern(5, 200);
  ElfImage image;
  // The sizes 200, 37 and 5 differ and two are odd, so a mixed-up size or offset changes what
  // readelf returns.
  image.Add(ElfSection::Program(kKernelEntrySection, entry))
      .Add(ElfSection::Program(".text.resnet", model))
      .Add(ElfSection::Data(".rodata", table))
      .Add(ElfSection::Bss(".bss", 4096))
      .Add(ElfSection::Other(".note.vorn", 7, std::vector<uint8_t>(12, 0)));
  ASSERT_NO_FATAL_FAILURE(Write(image));

  const auto sections = ReadelfSections(path_);
  ASSERT_TRUE(sections.has_value());
  struct Expected {
    std::string name;
    std::string type;
    uint64_t size;
  };
  // The added sections come first, in the order of the Add calls, followed by the writer's own
  // tables. A size of 0 here means that the size is not checked, not that the section is empty.
  const std::vector<Expected> expected = {
      {"kernel_entry", "PROGBITS", 200}, {".text.resnet", "PROGBITS", 37},
      {".rodata", "PROGBITS", 5},        {".bss", "NOBITS", 4096},
      {".note.vorn", "NOTE", 12},        {".strtab", "STRTAB", 0},
      {".symtab", "SYMTAB", 0},          {".shstrtab", "STRTAB", 0},
  };
  ASSERT_EQ(sections->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*sections)[i].name, expected[i].name);
    EXPECT_EQ((*sections)[i].type, expected[i].type);
    if (expected[i].size != 0) {
      EXPECT_EQ((*sections)[i].size, expected[i].size);
    }
  }
  // In readelf's letters A is allocated, X executable and W writable, so programs and data differ
  // by flags although both are PROGBITS.
  EXPECT_EQ(Find(*sections, "kernel_entry")->flags, "AX");
  EXPECT_EQ(Find(*sections, ".rodata")->flags, "WA");
  EXPECT_EQ(ReadelfSectionBytes(path_, "kernel_entry"), entry);
  EXPECT_EQ(ReadelfSectionBytes(path_, ".text.resnet"), model);
  EXPECT_EQ(ReadelfSectionBytes(path_, ".rodata"), table);
  EXPECT_EQ(ReadelfMachine(path_), "RISC-V");
  // Only the two program sections get a symbol, named after the section; data, NOBITS and note
  // sections get none.
  EXPECT_EQ(ReadelfSymbols(path_), (std::vector<std::string>{"kernel_entry", ".text.resnet"}));
}

TEST_F(ElfImageTest, WithoutSymbolTableOnlyTheSectionNamesAreAdded) {
  ElfImage image;
  // Drops both .symtab and its string table .strtab, while .shstrtab stays because section names
  // are stored there.
  image.symbol_table = false;
  image.Add(ElfSection::Program("m", Pattern(8, 3)));
  ASSERT_NO_FATAL_FAILURE(Write(image));
  const auto sections = ReadelfSections(path_);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].name, "m");
  EXPECT_EQ((*sections)[1].name, ".shstrtab");
}

// Empty sections and an image without sections are legal ELF files and the
// cases the backend has to reject by itself (no entry kernel).
TEST_F(ElfImageTest, EmptyProgramAndEmptyImageAreWellFormed) {
  ElfImage image;
  image.Add(ElfSection::Program(kKernelEntrySection, {}));
  ASSERT_NO_FATAL_FAILURE(Write(image));
  auto sections = ReadelfSections(path_);
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ((*sections)[0].name, "kernel_entry");
  // A program without bytes keeps its section header, so the entry is found by name with size 0.
  EXPECT_EQ((*sections)[0].size, 0u);

  ElfImage nothing;
  nothing.symbol_table = false;
  ASSERT_NO_FATAL_FAILURE(Write(nothing));
  sections = ReadelfSections(path_);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ((*sections)[0].name, ".shstrtab");
}

TEST(ElfImageErrors, AlignmentThatIsNotAPowerOfTwoIsRefused) {
  // 0, 3 and 24 are no powers of two. 128 * 1024 is 2^17, so its refusal shows that there is an
  // upper limit too, reported in the same words.
  for (uint64_t align : {0ull, 3ull, 24ull, 128ull * 1024}) {
    ElfImage image;
    ElfSection section = ElfSection::Program("k", {1, 2});
    section.align = align;
    image.Add(section);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_EQ(BuildElfImage(image, &bytes, &error), INVALID_ARGUMENT) << align;
    EXPECT_NE(error.find("power of two"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorn::tools
