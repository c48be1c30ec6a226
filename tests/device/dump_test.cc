/*
 * These tests check how DumpConfig writes kernels and buffers to the directory named in
 * DUMP_KERNEL_PATH. The first call to Instance() prepares that directory, so a test must set the
 * environment before it. The fixture does not reset the instance, while the tests expect first-use
 * behaviour and numbering from 0, so each one relies on a process in which no earlier test has
 * used it. Results are read back from a scratch directory that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_buffer.h"
#include "vorn_dump.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so comparing with non-empty content also proves
// that the file exists.
std::vector<char> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch directory per test; DUMP_KERNEL_PATH names `dir_` (not made yet).
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("vorn_dump_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a missing directory is
    // not an error.
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "dumps";
    capture_ = testing::CaptureAllLogLines();
  }
  void TearDown() override { fs::remove_all(root_); }
  // Reads `dir_` at the time of the call, so a test that changes the path must do so first.
  void Enable() { setenv("DUMP_KERNEL_PATH", dir_.c_str(), 1); }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(DumpTest, WithoutPathNothingHappens) {
  unsetenv("DUMP_KERNEL_PATH");
  setenv("DUMP_CONSTANT", "1", 1);
  DumpConfig& config = DumpConfig::Instance();
  EXPECT_FALSE(config.Enabled());
  // DUMP_CONSTANT is set, but without a dump path it has no effect.
  EXPECT_FALSE(config.DumpConstants());
  const char bytes[] = "abc";
  config.DumpToFile("k", bytes, 3);
  config.DumpBuffer(Buffer::CreateHostBuffer(4), "out");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(fs::is_empty(root_));
}

// Only the two params files are cleared from a directory that already exists. Other dumps in it
// survive.
TEST_F(DumpTest, FirstUseMakesTheDirectoryAndRemovesStaleParams) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "params.txt", "old");
  WriteFile(dir_ / "params.bin", "old");
  WriteFile(dir_ / "keep.bin", "old");
  Enable();
  DumpConfig& config = DumpConfig::Instance();
  EXPECT_TRUE(config.Enabled());
  EXPECT_FALSE(fs::exists(dir_ / "params.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "params.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "keep.bin"));
}

TEST_F(DumpTest, MissingDirectoryIsMadeOneLevelDeep) {
  Enable();
  EXPECT_TRUE(DumpConfig::Instance().Enabled());
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(DumpTest, MissingParentIsAnErrorAndTheNextUseTriesAgain) {
  // Two levels are missing now, and only the last one would be created, so the first use throws.
  dir_ = root_ / "absent" / "dumps";
  Enable();
  EXPECT_THROW(DumpConfig::Instance(), fs::filesystem_error);
  fs::create_directories(root_ / "absent");
  // The exception must not leave a half-made instance behind. With the parent in place, the same
  // call succeeds.
  EXPECT_TRUE(DumpConfig::Instance().Enabled());
}

TEST_F(DumpTest, ConstantsFlagCountsPresenceOnly) {
  Enable();
  // Even "0" switches constants on, because only the presence of the variable is tested.
  setenv("DUMP_CONSTANT", "0", 1);
  EXPECT_TRUE(DumpConfig::Instance().DumpConstants());
}

// Length and content both vary with the index, so a mix-up of files would show: for i = 2,
// out2.bin must hold "ccc".
TEST_F(DumpTest, BuffersAreNumberedAcrossTheProcess) {
  Enable();
  DumpConfig& config = DumpConfig::Instance();
  for (int i = 0; i < 3; ++i) {
    std::vector<char> bytes(static_cast<size_t>(i + 1), static_cast<char>('a' + i));
    Buffer buffer = Buffer::CreateHostBuffer(bytes.size());
    ASSERT_EQ(buffer.CopyFromHost(bytes.data(), bytes.size(), 0), Status::OK);
    config.DumpBuffer(buffer, "out");
    EXPECT_EQ(ReadFile(dir_ / ("out" + std::to_string(i) + ".bin")), bytes);
  }
  // DumpToFile adds no number to the name. A null pointer is allowed with size 0 and still
  // produces an empty file.
  config.DumpToFile("k", nullptr, 0);
  EXPECT_TRUE(fs::exists(dir_ / "k.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "k.bin"), 0u);
}

TEST_F(DumpTest, DeviceBuffersAreReadBackBeforeWriting) {
  Enable();
  setenv("VORN_BACKEND", testing::kFakeBackendName, 1);
  auto device = testing::RegisterFakeBackend();
  Buffer buffer = Buffer::CreateDeviceBuffer(4, 0, "fake");
  const char bytes[4] = {'w', 'x', 'y', 'z'};
  ASSERT_EQ(buffer.CopyFromHost(bytes, 4, 0), Status::OK);
  DumpConfig::Instance().DumpBuffer(buffer, "out");
  // The file must hold the bytes that were copied to the device, under the first number.
  EXPECT_EQ(ReadFile(dir_ / "out0.bin"), std::vector<char>(bytes, bytes + 4));
}

// Names come from model data: none may leave the dump directory.
TEST_F(DumpTest, NamesStayInsideTheDirectory) {
  Enable();
  DumpConfig& config = DumpConfig::Instance();
  const char bytes[] = "x";
  // The last name is built with an explicit length, because a plain literal would end at the
  // embedded null.
  for (const std::string& name :
       std::vector<std::string>{"../escape", "sub/dir", "..", "a\\b", std::string("n\0ul", 4)}) {
    config.DumpToFile(name, bytes, 1);
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
  // Both dots and the slash become underscores, so "../escape" turns into "___escape" and ".."
  // into "__".
  EXPECT_TRUE(fs::exists(dir_ / "___escape.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "sub_dir.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "__.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "a_b.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "n_ul.bin"));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  // Counting from the root and not from the dump directory also catches a file written beside it.
  // Five files for five names means that no two were mapped to the same one.
  EXPECT_EQ(files, 5u);
  EXPECT_TRUE(capture_->Contains("kept inside the dump directory as ___escape"));
  // A single dot inside a name is harmless and stays.
  EXPECT_EQ(DumpFileName("kernel.v2"), "kernel.v2");
}

}  // namespace
}  // namespace vorn
