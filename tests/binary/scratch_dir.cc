/*
 * Gives a test its own temporary directory, removed with its contents when the object is
 * destroyed, so returned paths are usable only during its lifetime.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::testing {

ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "vorn_binary_XXXXXX";
  // mkdtemp replaces the X characters in place, so path_ must be taken from the pattern
  // afterwards.
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = Path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

std::string ScratchDir::WriteSparse(const std::string& name, uint64_t size) const {
  const std::string path = Write(name, {});
  // Growing an empty file this way makes it read as zeros without writing size bytes.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  return path;
}

}  // namespace vorn::testing
