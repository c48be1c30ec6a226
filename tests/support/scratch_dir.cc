/*
 * Gives a test its own directory on disk, with helpers that put files, sparse files and
 * subdirectories into it. The constructor stores the canonical path, which Path() puts in front of
 * a relative name, and the destructor removes the tree. When the directory cannot be made, the
 * path stays empty and the test is marked as failed.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::testing {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in place, so the pattern needs a writable buffer.
  std::string pattern = ::testing::TempDir() + "vorn_scratch_XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  // Canonical, so paths built from it compare equal to what the library
  // resolves.
  path_ = made != nullptr ? std::filesystem::canonical(made).string() : std::string();
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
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
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  return path;
}

std::string ScratchDir::MakeDir(const std::string& relative) const {
  const std::string dir = Path(relative);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ScratchDir::Touch(const std::string& relative) const {
  const std::string file = Path(relative);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file).put('\n');
  return file;
}

}  // namespace vorn::testing
