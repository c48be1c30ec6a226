/*
 * Saves tensors and raw buffers in the NPY format in a scratch directory and compares the result
 * byte for byte with a header built by hand. The element count in that header follows from the
 * size of the buffer and not from the tensor's shape or strides. Refusals are checked by status
 * code, by log text and by the absence of a file at the target path. The fixture starts a new log
 * capture before each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "scratch_dir.h"
#include "vorn/vorn_tensor.h"
#include "vorn_block_nd_tensor.h"
#include "vorn_npy.h"
#include "vorn_npy_save.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Vec = std::vector<int64_t>;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// The 80 bytes that precede the data of every one-dimensional file.
std::string Header(const std::string& descr, uint64_t count) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
                     std::to_string(count) + ",), }";
  // The length 10 is passed because the literal holds zero bytes that would otherwise end the
  // string. The last two bytes are the little-endian length of what follows: 0x46 is 70, the
  // dictionary padded to 69 plus the newline, and 10 + 70 gives 80.
  std::string header("\x93NUMPY\x01\x00\x46\x00", 10);
  // With a three-character descr the dictionary takes 56 characters plus the digits of count, so a
  // count may have up to 13 digits.
  header += dict + std::string(69 - dict.size(), ' ') + "\n";
  return header;
}

class NpyTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureAllLogLines(); }

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  bool Logged(const std::string& fragment) const { return log_->Contains(fragment); }

  std::shared_ptr<testing::LogCapture> log_;
  testing::ScratchDir dir_;
};

TEST_F(NpyTest, FourFloats) {
  const float values[] = {1.5f, -2.f, 0.f, 1e30f};
  Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4}, FLOAT32));
  std::memcpy(tensor.Data(), values, sizeof(values));
  ASSERT_EQ(tensor.Save(Path("f.npy")), OK);

  const std::string file = ReadFile(Path("f.npy"));
  ASSERT_EQ(file.size(), 96U);
  EXPECT_EQ(file.substr(10, 57), "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }");
  EXPECT_EQ(file.substr(0, 80), Header("<f4", 4));
  EXPECT_EQ(file.substr(80), Bytes(values, sizeof(values)));
}

TEST_F(NpyTest, EveryTypeHasItsDescriptor) {
  const std::pair<DataType, const char*> types[] = {
      {INT8, "|i1"},  {UINT8, "|u1"},  {INT16, "<i2"},   {UINT16, "<u2"},
      {INT32, "<i4"}, {UINT32, "<u4"}, {FLOAT16, "<f2"}, {FLOAT32, "<f4"},
  };
  // 24 divides by each element width, so the same bytes make 24, 12 or 6 elements with none left
  // over.
  std::vector<uint8_t> bytes(24);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  for (const auto& [dtype, descr] : types) {
    const std::string path = Path(descr + 1);
    ASSERT_EQ(SaveAsNumpyByType(path, bytes.data(), bytes.size(), dtype), OK) << descr;
    const uint64_t count = bytes.size() / DataTypeSize(dtype);
    const std::string file = ReadFile(path);
    EXPECT_EQ(file.substr(0, 80), Header(descr, count));
    EXPECT_EQ(file.substr(80), Bytes(bytes.data(), bytes.size()));
  }
}

TEST_F(NpyTest, TheHeaderKeepsTheDataAtSixteenByteMultiples) {
  // The largest uint32_t has 10 digits, which makes a dictionary of 66 characters. That still fits
  // into the 69 before the newline, so the header stays at 80 bytes.
  for (const uint32_t count : {0U, 9U, 10U, 1000000U, std::numeric_limits<uint32_t>::max()}) {
    const std::string header = npy::WriteHeader({'|', 'u', 1}, false, {count});
    const size_t dict = 56 + std::to_string(count).size();
    EXPECT_EQ(header.size(), 80U) << count;
    EXPECT_EQ(static_cast<uint8_t>(header[8]) | static_cast<uint8_t>(header[9]) << 8, 70) << count;
    // The brace closes the dictionary and padding follows it: for a count of 9 the dictionary has
    // 57 characters and the brace sits at index 66.
    EXPECT_EQ(header.find('}'), 10 + dict - 1) << count;
    EXPECT_EQ(header.back(), '\n');
  }
  EXPECT_EQ(npy::WriteTuple({}), "()");
  EXPECT_EQ(npy::WriteTuple({2, 3}), "(2, 3)");
}

TEST_F(NpyTest, AHeaderBeyondSixteenBitsIsVersionTwo) {
  // Each entry takes about three characters, so the tuple comes to some 90000, more than the 65535
  // that a two-byte length can express.
  const std::vector<uint32_t> shape(30000, 7);
  const std::string header = npy::WriteHeader({'<', 'f', 4}, false, shape);
  EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x02\x00", 8));
  uint32_t length = 0;
  // Version 2 stores the length in four little-endian bytes at offsets 8 to 11, so reading from
  // the last to the first puts the high byte on top. The preamble is then 12 bytes long.
  for (int i = 3; i >= 0; --i) {
    length = length << 8 | static_cast<uint8_t>(header[8 + i]);
  }
  EXPECT_EQ(length + 12, header.size());
  EXPECT_EQ(header.size() % 16, 0U);
  EXPECT_EQ(header.back(), '\n');
}

TEST_F(NpyTest, TheWholeBufferIsWrittenFlat) {
  // Rows of three INT16 padded to eight bytes, and a span of five bytes: the
  // gaps and the span are written, the odd last byte is not.
  const TensorInfo info = TensorInfo::CreateNDInfo({2, 3}, INT16, {8, 2}, 5);
  Tensor tensor = Tensor::CreateHostTensor(info);
  // One full row stride of 8, the 6 bytes of the last row and the span of 5 make 19, which holds 9
  // whole INT16.
  ASSERT_EQ(tensor.Buffer().Size(), 19U);
  std::vector<uint8_t> bytes(19);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0x40});
  std::memcpy(tensor.Data(), bytes.data(), bytes.size());
  ASSERT_EQ(tensor.Save(Path("strided.npy")), OK);
  const std::string file = ReadFile(Path("strided.npy"));
  EXPECT_EQ(file.substr(0, 80), Header("<i2", 9));
  EXPECT_EQ(file.substr(80), Bytes(bytes.data(), 18));

  const Tensor ten_bytes = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2}, FLOAT32), 10);
  ASSERT_EQ(ten_bytes.Save(Path("ten.npy")), OK);
  EXPECT_EQ(ReadFile(Path("ten.npy")).size(), 88U);
}

TEST_F(NpyTest, AnEmptyBufferWritesOnlyTheHeader) {
  // The shape asks for four elements but the buffer has none; the header follows the buffer.
  const Tensor tensor(TensorInfo::CreateNDInfo({4}, UINT8), Buffer());
  ASSERT_EQ(tensor.Save(Path("empty.npy")), OK);
  EXPECT_EQ(ReadFile(Path("empty.npy")), Header("|u1", 0));
}

TEST_F(NpyTest, SavingAgainTruncates) {
  const Tensor big = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({64}, UINT8));
  const Tensor small = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4}, UINT8));
  ASSERT_EQ(big.Save(Path("again.npy")), OK);
  ASSERT_EQ(small.Save(Path("again.npy")), OK);
  EXPECT_EQ(fs::file_size(Path("again.npy")), 84U);
}

TEST_F(NpyTest, OnlyHostTensorsAreSaved) {
  setenv("VORN_BACKEND", testing::kFakeBackendName, 1);
  auto device = testing::RegisterFakeBackend();
  const TensorInfo info = TensorInfo::CreateNDInfo({2, 3}, INT32);
  const Tensor host = Tensor::CreateHostTensor(info);
  // All three come up with status OK, so the refusal stems from the buffer's device and not from a
  // broken tensor. The block tensor is refused although its callback allocates on the host.
  const Tensor tensors[] = {
      Tensor::CreateDeviceTensor(info, 0, 0, "fake"),
      CompTensor::MergeCompNd({host}, {{0, 0}}),
      BlockNdTensor::CreateBlockNdTensor(
          {2, 3}, INT32, {1, 2}, {1},
          [](const TensorInfo& layout) { return Tensor::CreateHostTensor(layout); }),
  };
  for (const Tensor& tensor : tensors) {
    ASSERT_EQ(tensor.GetInitStatus(), OK);
    log_->Clear();
    EXPECT_EQ(tensor.Save(Path("device.npy")), UNSUPPORTED);
    EXPECT_TRUE(Logged("'buffer_.Device() == Device::CPU' FAILED!"));
    EXPECT_FALSE(fs::exists(Path("device.npy")));
  }
  // Moving from a copy keeps host intact. The emptied tensor is refused for its status, with a
  // different code from the one above.
  Tensor moved = host;
  const Tensor taken = std::move(moved);
  EXPECT_EQ(moved.Save(Path("moved.npy")), UNINITIALIZED);
}

TEST_F(NpyTest, RefusedData) {
  uint8_t bytes[8] = {};
  log_->Clear();
  EXPECT_EQ(SaveAsNumpyByType(Path("t.npy"), bytes, 8, static_cast<DataType>(8)), UNSUPPORTED);
  EXPECT_TRUE(log_->Messages().empty());
  EXPECT_EQ(SaveAsNumpyByType(Path("t.npy"), nullptr, 8, UINT8), UNAVAILABLE);
  EXPECT_FALSE(fs::exists(Path("t.npy")));
}

TEST_F(NpyTest, ABufferOfTwoToTheThirtyTwoElementsIsRefused) {
  // The size is taken on trust and never read: the refusal comes first.
  uint8_t bytes[8] = {};
  const uint64_t too_many = uint64_t{1} << 32;
  const Tensor tensor(TensorInfo::CreateNDInfo({8}, UINT8),
                      Buffer::CreateHostBuffer(too_many, bytes));
  EXPECT_EQ(tensor.Save(Path("huge.npy")), OUT_OF_RANGE);
  EXPECT_TRUE(Logged("an NPY file holds fewer than 2^32 elements"));
  // The limit counts elements, not bytes: 2^34 bytes of FLOAT32 are 2^32 elements. SaveAsNumpy
  // takes the element count itself and reports the refusal as false.
  EXPECT_EQ(SaveAsNumpyByType(Path("huge.npy"), bytes, too_many * 4, FLOAT32), OUT_OF_RANGE);
  EXPECT_FALSE(SaveAsNumpy<uint8_t>(Path("huge.npy"), bytes, too_many));
  EXPECT_FALSE(fs::exists(Path("huge.npy")));
}

TEST_F(NpyTest, AFileThatCannotBeOpened) {
  const Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4}, FLOAT32));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tensor.Save(Path("missing/dir/f.npy")), ERR_UNDEFINED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "io error: failed to open a file.\n");
  EXPECT_TRUE(Logged("'SaveAsNumpy<float>(path, data, data_len / sizeof(float))' FAILED!"));
}

TEST_F(NpyTest, AWriteThatFailsAfterTheOpenIsReported) {
  // On Linux /dev/full opens normally and answers writes with a no-space error, which separates a
  // failed write from a failed open.
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  const Tensor tensor = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4096}, INT16));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tensor.Save("/dev/full"), ERR_UNDEFINED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "io error: failed to write a file.\n");
  EXPECT_TRUE(Logged("'SaveAsNumpy<int16_t>(path, data, data_len / sizeof(int16_t))' FAILED!"));
}

TEST_F(NpyTest, TheStreamWriterChecksTheShapeAgainstTheData) {
  npy::NpyData<int32_t> data;
  data.data = {1, 2, 3};
  data.shape = {4};
  std::ostringstream out;
  // Four elements are announced and three are present. The check has to come before the first byte
  // goes out, or the stream would keep a header without matching data.
  EXPECT_THROW(npy::WriteNpy(out, data), std::length_error);
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace vorn
