/*
 * Tests how a tensor is cut into blocks padded to whole size, and how the resulting block buffer
 * is wrapped in a tensor. A table of layouts goes through BlockBuffer::Init, which derives an
 * unblocked host view, a blocked host view of the same staging memory, and the layout tensor that
 * the creator callback makes. Further tests cover refused layouts, the lifetime of the block
 * buffer and the rules for reading a buffer as one. The fixture captures the verbose log, and the
 * refusal tests match the text of the failed check in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "verbose_log.h"
#include "vorn/vorn_tensor.h"
#include "vorn_block_buffer.h"
#include "vorn_block_nd_tensor.h"
#include "vorn_buffer_impl.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

// A creator that makes the layout tensor in host memory and remembers the
// descriptions it was asked for.
struct HostCreator {
  // Shared, because the callback may outlive its creator: HostCreator().Fn() is called on a
  // temporary.
  std::shared_ptr<std::vector<TensorInfo>> seen = std::make_shared<std::vector<TensorInfo>>();

  BlockBuffer::CreateTensorFn Fn() const {
    // Captures a copy of the pointer; capturing the member would capture `this` and dangle after
    // the temporary is gone.
    auto infos = seen;
    return [infos](const TensorInfo& info) {
      infos->push_back(info);
      return Tensor::CreateHostTensor(info);
    };
  }
};

class BlockBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }

  bool Logged(const std::string& fragment) const { return log_->Contains(fragment); }

  std::shared_ptr<testing::LogCapture> log_;
};

// One layout and the shapes and strides its three tensors get.
struct LayoutCase {
  const char* name;
  Vec origin_shape;
  DataType dtype;
  Vec block_layout;
  // One entry for an inner dimension, matched to the last dimensions. In the table these give the
  // order inside a block, not the final strides: {1, 4} with blocks {2, 4} becomes {1, 2} in
  // aligned_layout_stride.
  Vec layout_stride;
  // Outermost strides of the layout tensor given by the caller; empty lets Init compute them.
  Vec origin_stride;
  Vec expand_stride;
  // The number of blocks in each dimension, followed by the extents of the blocked dimensions.
  Vec blocked_shape;
  // Strides of the blocked view over the unblocked staging bytes, so a step to the next block
  // skips a block's extent of rows or columns.
  Vec aligned_stride;
  Vec aligned_layout_stride;
  uint64_t staging_size;
};

// For "rows inner", 5 rows in blocks of 2 need 3 blocks and 7 columns in blocks of 4 need 2, so
// the padded area is 6 by 8, or 48 bytes. The unblocked view steps 8 bytes a row; seen as blocks,
// it steps 2 * 8 = 16 to the next block row and 4 to the next block column. In the layout tensor a
// block is 8 bytes in one piece and a row of two blocks is 16. The last case replaces that 16 with
// 1024, and the staging size stays 48.
const LayoutCase kLayoutCases[] = {
    {"rows inner",
     {5, 7},
     INT8,
     {2, 4},
     {4, 1},
     {},
     {8, 1},
     {3, 2, 2, 4},
     {16, 4, 8, 1},
     {16, 8, 4, 1},
     48},
    // Inside a block the first inner dimension is innermost.
    {"columns inner",
     {5, 7},
     INT8,
     {2, 4},
     {1, 4},
     {},
     {1, 6},
     {3, 2, 2, 4},
     {2, 24, 1, 6},
     {16, 8, 1, 2},
     48},
    {"wider elements",
     {5, 7},
     FLOAT32,
     {2, 4},
     {4, 1},
     {},
     {32, 4},
     {3, 2, 2, 4},
     {64, 16, 32, 4},
     {64, 32, 16, 4},
     192},
    {"no inner dimensions", {5, 7}, INT16, {1, 1}, {}, {}, {14, 2}, {5, 7}, {14, 2}, {14, 2}, 70},
    {"already whole blocks",
     {4, 8},
     UINT8,
     {2, 4},
     {4, 1},
     {},
     {8, 1},
     {2, 2, 2, 4},
     {16, 4, 8, 1},
     {16, 8, 4, 1},
     32},
    {"leading batch",
     {2, 5, 7},
     INT8,
     {1, 2, 4},
     {4, 1},
     {},
     {48, 8, 1},
     {2, 3, 2, 2, 4},
     {48, 16, 4, 8, 1},
     {48, 16, 8, 4, 1},
     96},
    {"one inner dimension",
     {3, 10},
     UINT16,
     {1, 4},
     {1},
     {},
     {24, 2},
     {3, 3, 4},
     {24, 8, 2},
     {24, 8, 2},
     72},
    {"outermost stride given",
     {5, 7},
     INT8,
     {2, 4},
     {4, 1},
     {1024},
     {8, 1},
     {3, 2, 2, 4},
     {16, 4, 8, 1},
     {1024, 8, 4, 1},
     48},
};

// Lets GoogleTest print a failing parameter by name instead of dumping the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTableTest : public BlockBufferTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTableTest, DerivesTheThreeDescriptions) {
  const LayoutCase& c = GetParam();
  HostCreator creator;
  BlockBuffer block(creator.Fn());
  ASSERT_EQ(block.Init(c.origin_shape, c.dtype, c.block_layout, c.layout_stride, c.origin_stride),
            OK);

  const TensorInfo& origin = block.OriginHostTensor().Info();
  // The caller's shape is kept and the padding shows up in the strides alone.
  EXPECT_EQ(origin.Shape(), c.origin_shape);
  EXPECT_EQ(origin.Stride(), c.expand_stride);
  const TensorInfo& aligned = block.AlignedHostTensor().Info();
  EXPECT_EQ(aligned.Shape(), c.blocked_shape);
  EXPECT_EQ(aligned.Stride(), c.aligned_stride);
  const TensorInfo& layout = block.LayoutTensor().Info();
  EXPECT_EQ(layout.Shape(), c.blocked_shape);
  EXPECT_EQ(layout.Stride(), c.aligned_layout_stride);
  for (const TensorInfo* info : {&origin, &aligned, &layout}) {
    EXPECT_EQ(info->DataType(), c.dtype);
    EXPECT_EQ(info->Format(), ND);
    EXPECT_EQ(info->SpanSize(), 0U);
  }
  // The creator is asked once, for the layout tensor; the host views do not go through it.
  ASSERT_EQ(creator.seen->size(), 1U);
  EXPECT_EQ(creator.seen->front().Stride(), c.aligned_layout_stride);

  // One staging buffer behind both host views, taken only when first used.
  const Buffer& staging = block.OriginHostTensor().Buffer();
  EXPECT_EQ(staging.impl(), block.AlignedHostTensor().Buffer().impl());
  EXPECT_EQ(staging.Size(), c.staging_size);
  // In "rows inner" the last element of the 5 by 7 view ends at byte 4 * 8 + 6 + 1 = 39, and that
  // of the blocked view at 48, so the blocked view decides the size.
  EXPECT_EQ(staging.Size(), std::max(origin.MemSize(), aligned.MemSize()));
  EXPECT_FALSE(staging.impl()->IsAllocated());
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTableTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           std::string name = info.param.name;
                           // GoogleTest parameter names may hold letters, digits and underscores,
                           // so the spaces have to go.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(BlockBufferTest, RefusedLayouts) {
  // The product of two such extents is 2^80, beyond int64_t.
  constexpr int64_t kBig = int64_t{1} << 40;
  struct Refused {
    Vec origin_shape;
    DataType dtype;
    Vec block_layout;
    Vec layout_stride;
    Vec origin_stride;
    const char* check;
  };
  // The last column is source text of the library's check as it appears in the log, so rewording a
  // condition there means changing it here. It also proves that the row failed for its intended
  // reason, since the status is the same for the whole table.
  const Refused cases[] = {
      {{5, 7}, INT8, {2}, {1}, {}, "origin_shape and block_layout should have the same size"},
      {{5}, INT8, {2}, {1, 2}, {}, "'origin_shape.size() >= layout_stride.size()' FAILED!"},
      {{}, INT8, {}, {}, {}, "'expand_stride.size() > 0' FAILED!"},
      {{5, 7},
       INT8,
       {2, 4},
       {4, 1},
       {1, 2, 3, 4},
       "'origin_stride.size() < aligned_layout_stride.size()' FAILED!"},
      {{5, 7}, INT8, {2, 0}, {4, 1}, {}, "b >= 1"},
      {{5, 7}, INT8, {-2, 4}, {4, 1}, {}, "b >= 1"},
      {{5, 7}, INT8, {2, 4}, {1}, {}, "blocks more than the last 1 dimensions"},
      {{5, 7}, static_cast<DataType>(9), {2, 4}, {4, 1}, {}, "'!IsUnknownDataType(dtype)'"},
      {{-5, 7}, INT8, {1, 4}, {1}, {}, "'utils::CheckedContiguousSize(shapes.padded"},
      {{7, -1}, INT8, {1, 4}, {1}, {}, "'origin.GetInitStatus() ' values: 4"},
      {{kBig, kBig}, INT8, {1, 4}, {1}, {}, "'utils::CheckedContiguousSize(shapes.padded"},
      {{5, 7}, INT8, {2, 4}, {4, 1}, {-8}, "'layout.GetInitStatus() ' values: 4"},
  };
  for (const Refused& c : cases) {
    // Without this, a message logged for an earlier row could satisfy the check of this one.
    log_->Clear();
    HostCreator creator;
    BlockBuffer block(creator.Fn());
    EXPECT_EQ(block.Init(c.origin_shape, c.dtype, c.block_layout, c.layout_stride, c.origin_stride),
              INVALID_ARGUMENT)
        << c.check;
    EXPECT_TRUE(Logged(c.check)) << c.check;
    // A refusal comes before the creator is called, so no layout memory is requested for a bad
    // description.
    EXPECT_TRUE(creator.seen->empty()) << c.check;
  }
}

// The status of the empty tensor is handed on, unlike the INVALID_ARGUMENT of a bad layout.
TEST_F(BlockBufferTest, ALayoutTensorThatIsNotMadeFailsTheInit) {
  BlockBuffer block([](const TensorInfo&) { return Tensor(); });
  EXPECT_EQ(block.Init({5, 7}, INT8, {2, 4}, {4, 1}, {}), UNINITIALIZED);
  EXPECT_TRUE(Logged("'aligned_layout_tensor_.GetInitStatus() ' values: 1 !=0 FAILED!"));
}

TEST_F(BlockBufferTest, CreateBlockNdTensor) {
  HostCreator creator;
  Tensor tensor = BlockNdTensor::CreateBlockNdTensor({5, 7}, INT8, {2, 4}, {4, 1}, creator.Fn());
  ASSERT_EQ(tensor.GetInitStatus(), OK);
  EXPECT_EQ(tensor.Device(), BLOCKND);
  EXPECT_EQ(tensor.Info().Shape(), (Vec{5, 7}));
  EXPECT_EQ(tensor.Info().Stride(), (Vec{8, 1}));
  // The padded 6 by 8 bytes, not the 35 elements of the visible shape.
  EXPECT_EQ(tensor.Buffer().Size(), 48U);
  EXPECT_EQ(tensor.Buffer().impl()->GetDeviceBackend(), nullptr);

  const BlockNdTensor block(tensor);
  const BlockBuffer* behind = GetBlockBuffer(tensor.Buffer());
  ASSERT_NE(behind, nullptr);
  // Data() of such a tensor is the address of the BlockBuffer object; the elements are reached
  // through BlockData().
  EXPECT_EQ(tensor.Data(), behind);
  EXPECT_EQ(block.BlockTensor().impl(), behind->LayoutTensor().impl());
  EXPECT_EQ(block.BlockData(), behind->LayoutTensor().Data());
  EXPECT_NE(block.BlockData(), nullptr);

  const Tensor strided =
      BlockNdTensor::CreateBlockNdTensor({5, 7}, INT8, {1024}, {2, 4}, {4, 1}, creator.Fn());
  ASSERT_EQ(strided.GetInitStatus(), OK);
  EXPECT_EQ(GetBlockBuffer(strided.Buffer())->LayoutTensor().Info().Stride(), (Vec{1024, 8, 4, 1}));
}

// Init's INVALID_ARGUMENT for this layout does not reach the caller here, who gets a default
// tensor and finds the reason in the log.
TEST_F(BlockBufferTest, ARefusedLayoutGivesAnEmptyTensor) {
  const Tensor tensor =
      BlockNdTensor::CreateBlockNdTensor({5, 7}, INT8, {2}, {1}, HostCreator().Fn());
  EXPECT_EQ(tensor.GetInitStatus(), UNINITIALIZED);
  EXPECT_EQ(tensor.Device(), CPU);
  EXPECT_TRUE(Logged("'status == vorn::Status::OK' FAILED!"));
}

TEST_F(BlockBufferTest, TheBlockBufferDiesWithTheLastBufferHandle) {
  std::weak_ptr<Buffer::BufferImpl> layout_buffer;
  {
    const Tensor tensor =
        BlockNdTensor::CreateBlockNdTensor({5, 7}, INT8, {2, 4}, {4, 1}, HostCreator().Fn());
    // A weak handle observes the layout buffer without keeping it alive. The temporaries die at
    // the end of this statement, which leaves `tensor` as the owner until the scope closes.
    layout_buffer = BlockNdTensor(Tensor(tensor)).BlockTensor().Buffer().impl();
    EXPECT_FALSE(layout_buffer.expired());
  }
  EXPECT_TRUE(layout_buffer.expired());
}

TEST_F(BlockBufferTest, OnlyBlockTensorsAreReadAsBlockBuffers) {
  Tensor host = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({5, 7}, INT8));
  const BlockNdTensor plain(host);
  EXPECT_EQ(plain.BlockData(), nullptr);
  EXPECT_EQ(plain.BlockTensor().GetInitStatus(), UNINITIALIZED);

  // A window of a block buffer is BLOCKND too, but its data pointer points
  // into the BlockBuffer object, not at one.
  const Tensor tensor =
      BlockNdTensor::CreateBlockNdTensor({5, 7}, INT8, {2, 4}, {4, 1}, HostCreator().Fn());
  const Buffer window = tensor.Buffer().GetSubBuffer(8, 8);
  ASSERT_EQ(window.Device(), BLOCKND);
  Tensor windowed(TensorInfo::CreateNDInfo({8}, INT8), window);
  // The windowed tensor is valid and on BLOCKND, so neither its status nor its device tells that
  // there is no BlockBuffer at its data pointer.
  ASSERT_EQ(windowed.GetInitStatus(), OK);
  const BlockNdTensor held(windowed);
  EXPECT_EQ(GetBlockBuffer(window), nullptr);
  EXPECT_EQ(held.BlockData(), nullptr);
  EXPECT_EQ(held.BlockTensor().GetInitStatus(), UNINITIALIZED);
}

}  // namespace
}  // namespace vorn
