/*
 * Tests the merging of several sub-tensors into one composite tensor whose buffer is a record of
 * the parts and their offsets, not element memory. Parts are described by shape and offset, and a
 * set is accepted when it joins into one box that starts at the origin. The tests go through the
 * buffer factory or through CompTensor::MergeCompNd, which adds the tensor around the buffer.
 * Later tests cover what the record shares and keeps alive, and when CompTensor may read a buffer
 * as a record. Refusals are told apart by the captured log, since they give the same UNINITIALIZED
 * status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "verbose_log.h"
#include "vorn/vorn_tensor.h"
#include "vorn_buffer_impl.h"
#include "vorn_comp_nd_buffer.h"
#include "vorn_tensor_impl.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Parts of 2^62 bytes whose whole of four would need 2^64.
constexpr int64_t kHuge = int64_t{1} << 31;

// A description over an empty buffer: merging needs shapes, types and offsets, so the parts here
// have no memory.
Tensor Part(const Vec& shape, DataType dtype = FLOAT32) {
  return Tensor(TensorInfo::CreateNDInfo(shape, dtype), Buffer());
}

class CompNdTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::CaptureVerboseLog(); }

  bool Logged(const std::string& fragment) const { return log_->Contains(fragment); }

  std::shared_ptr<testing::LogCapture> log_;
};

// One set of sub-tensors (shape, offset) and what merging them gives: the
// shape of the whole, or the check that refuses them.
struct MergeCase {
  const char* name;
  std::vector<Vec> shapes;
  std::vector<Vec> offsets;
  Vec whole;            // empty when refused
  const char* refusal;  // a fragment of the failed check
};

// These fragments are the library's conditions as printed in the log, and have to follow any
// rewording there.
const char* const kNotOneBox = "'list_shapes.size() == 1' FAILED!";
const char* const kBeyond =
    "'roi_tensors[i].Info().Shape()[j] + roi_offsets[i][j] <= shape[j]' FAILED!";
const char* const kNegative = "'std::none_of(offset.begin(), offset.end(), [](int64_t o) {";

// In "uneven" the two lower parts share a face of 3 rows and join into {3, 6} at row 1, which then
// joins the {1, 6} row above into {4, 6}. In "not from the origin" the parts do join into {2, 3},
// but the second ends at row 2 + 1 = 3, beyond the extent of 2. "empty part" starts at row 2,
// where the first ends, and adds nothing. "end overflows" reaches kMax - 1 + 2, one past the
// largest int64_t.
const MergeCase kMergeCases[] = {
    {"rows", {{2, 3}, {2, 3}}, {{0, 0}, {2, 0}}, {4, 3}, nullptr},
    {"columns", {{2, 3}, {2, 3}}, {{0, 0}, {0, 3}}, {2, 6}, nullptr},
    {"reversed", {{2, 3}, {2, 3}}, {{2, 0}, {0, 0}}, {4, 3}, nullptr},
    {"uneven", {{1, 6}, {3, 2}, {3, 4}}, {{0, 0}, {1, 0}, {1, 2}}, {4, 6}, nullptr},
    {"tiles 2x2x2",
     {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
     {{0, 0, 0}, {0, 0, 3}, {0, 2, 0}, {0, 2, 3}, {1, 0, 0}, {1, 0, 3}, {1, 2, 0}, {1, 2, 3}},
     {2, 4, 6},
     nullptr},
    {"empty part", {{2, 3}, {0, 3}}, {{0, 0}, {2, 0}}, {2, 3}, nullptr},
    {"not from the origin", {{1, 3}, {1, 3}}, {{1, 0}, {2, 0}}, {}, kBeyond},
    {"same offset", {{2, 3}, {2, 3}}, {{0, 0}, {0, 0}}, {}, kNotOneBox},
    {"overlap", {{2, 3}, {2, 3}}, {{0, 0}, {1, 0}}, {}, kNotOneBox},
    {"gap", {{1, 3}, {1, 3}}, {{0, 0}, {2, 0}}, {}, kNotOneBox},
    {"corner only", {{1, 1}, {1, 1}}, {{0, 0}, {1, 1}}, {}, kNotOneBox},
    {"different widths", {{1, 3}, {1, 2}}, {{0, 0}, {1, 0}}, {}, kNotOneBox},
    // Covers [3, 3] exactly, yet no two boxes share a whole face.
    {"pinwheel",
     {{1, 2}, {2, 1}, {1, 2}, {2, 1}, {1, 1}},
     {{0, 0}, {0, 2}, {2, 1}, {1, 0}, {1, 1}},
     {},
     kNotOneBox},
    {"rank 0 twice", {{}, {}}, {{}, {}}, {}, kNotOneBox},
    {"negative offset", {{2, 3}, {2, 3}}, {{-2, 0}, {0, 0}}, {}, kNegative},
    {"other rank", {{2, 3}, {2}}, {{0, 0}, {2}}, {}, "has another rank than sub-tensor 0"},
    {"offset of other rank",
     {{2, 3}, {2, 3}},
     {{0, 0}, {2, 0, 0}},
     {},
     "'offset.size() == shape.size()' FAILED!"},
    {"end overflows",
     {{2}, {2}},
     {{0}, {kMax - 1}},
     {},
     "'utils::CheckedAdd(offset[j], shape[j]).has_value()' FAILED!"},
};

// Shows the case name in a failure message instead of raw struct bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTableTest : public CompNdTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTableTest, MergesIntoOneBoxOrRefuses) {
  const MergeCase& c = GetParam();
  std::vector<Tensor> parts;
  for (const Vec& shape : c.shapes) {
    parts.push_back(Part(shape));
  }
  // Calls the factory directly, so that the buffer can be examined even when the set is refused.
  const Buffer buffer = Buffer::BufferImpl::CreateCompNdBuffer(parts, c.offsets);
  if (c.refusal != nullptr) {
    EXPECT_EQ(buffer.GetInitStatus(), UNINITIALIZED);
    EXPECT_EQ(buffer.Size(), 0U);
    EXPECT_EQ(GetCompNdBuffer(buffer), nullptr);
    EXPECT_TRUE(Logged(c.refusal)) << c.refusal;
    // A refusal is logged twice: the specific check fails first, then the factory's check of the
    // resulting status.
    EXPECT_TRUE(Logged("'status == Status::OK' FAILED!"));
    return;
  }
  ASSERT_EQ(buffer.GetInitStatus(), OK);
  const CompNdBuffer* record = GetCompNdBuffer(buffer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Info().Shape(), c.whole);
  EXPECT_EQ(record->Info().Format(), ND);
  EXPECT_EQ(record->Info().DataType(), FLOAT32);
  EXPECT_TRUE(record->Info().IsContiguous());
  // The record keeps the caller's order, so an index into the offsets still names the same part,
  // also in "reversed".
  EXPECT_EQ(record->roi_offsets, c.offsets);
  EXPECT_EQ(record->roi_tensors.size(), parts.size());
}

INSTANTIATE_TEST_SUITE_P(Boxes, MergeTableTest, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           std::string name = info.param.name;
                           // Spaces are not allowed in GoogleTest parameter names.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The merge must not depend on the order of the parts. Some orders put diagonal cells such as {0,
// 0} and {1, 1} first, which share no face and can join only after a neighbour has been added.
TEST_F(CompNdTest, FourCellsMergeInEveryOrder) {
  std::vector<Vec> offsets = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // next_permutation stops after the last sorted order, so the 24 orders are reached only from a
  // sorted start.
  std::sort(offsets.begin(), offsets.end());
  // The cells are identical, so permuting the offsets alone covers the orders.
  const std::vector<Tensor> parts(4, Part({1, 1}));
  do {
    const Tensor whole = CompTensor::MergeCompNd(parts, offsets);
    ASSERT_EQ(whole.GetInitStatus(), OK);
    EXPECT_EQ(whole.Info().Shape(), (Vec{2, 2}));
  } while (std::next_permutation(offsets.begin(), offsets.end()));
}

TEST_F(CompNdTest, RefusedSets) {
  struct Refused {
    std::vector<Tensor> parts;
    std::vector<Vec> offsets;
    const char* check;
  };
  // A format other than ND is refused when there is something to merge, while a single sub-tensor
  // of such a format is accepted in the next test.
  const TensorInfo yuv = TensorInfo::CreateYUVInfo(4, 2, YUV444SP);
  // A lone part must sit at offset zero, which is why {2, 3} at {0, 1} fails. In the last row a
  // part of 2^31 by 2^31 bytes is valid by itself, but the whole is 2^32 by 2^32, so it is the
  // description of the whole that fails.
  const Refused cases[] = {
      {{}, {}, "'!roi_tensors.empty()' FAILED!"},
      {{Part({2})}, {{0}, {0}}, "'roi_tensors.size() == roi_offsets.size()' FAILED!"},
      {{Part({2, 3})}, {{0}}, "'roi_tensors[0].Info().Shape().size() == roi_offsets[0].size()'"},
      {{Part({2, 3})}, {{0, 1}}, "return std::all_of(offset.begin(), offset.end()"},
      {{Part({2}), Part({2}, INT8)},
       {{0}, {2}},
       "'roi_tensors[0].Info().DataType() == roi_tensors[i].Info().DataType()' FAILED!"},
      {{Tensor(yuv, Buffer()), Tensor(yuv, Buffer())},
       {{0, 0, 0}, {3, 0, 0}},
       "'DataFmt::ND == roi_tensors[i].Info().Format()' FAILED!"},
      {{Part({2}), Tensor()},
       {{0}, {2}},
       "'roi_tensors[i].Info().GetInitStatus() == Status::OK' FAILED!"},
      {std::vector<Tensor>(4, Part({kHuge, kHuge}, INT8)),
       {{0, 0}, {0, kHuge}, {kHuge, 0}, {kHuge, kHuge}},
       "'record.info.GetInitStatus() == Status::OK' FAILED!"},
  };
  for (const Refused& c : cases) {
    // Each row must find its own message, not one left by the row before.
    log_->Clear();
    const Tensor whole = CompTensor::MergeCompNd(c.parts, c.offsets);
    EXPECT_EQ(whole.GetInitStatus(), UNINITIALIZED) << c.check;
    EXPECT_TRUE(Logged(c.check)) << c.check;
    // MergeCompNd's own check, which turns the refused buffer into an empty tensor.
    EXPECT_TRUE(Logged("'buffer.GetInitStatus() == Status::OK' FAILED!"));
  }
}

TEST_F(CompNdTest, OneSubTensorKeepsItsOwnDescriptionMadeContiguous) {
  // The strides {16, 2} and a span of 4 carry padding that the merged description drops: 2 * 3
  // elements of 2 bytes give the 12 bytes expected below.
  const TensorInfo padded = TensorInfo::CreateNDInfo({2, 3}, INT16, {16, 2}, 4);
  const Tensor strided = CompTensor::MergeCompNd({Tensor(padded, Buffer())}, {{0, 0}});
  ASSERT_EQ(strided.GetInitStatus(), OK);
  EXPECT_EQ(strided.Info(), padded.AsContiguous());
  EXPECT_EQ(strided.Info().DataType(), INT16);
  EXPECT_EQ(strided.Info().SpanSize(), 0U);
  EXPECT_EQ(strided.Buffer().Size(), 12U);

  const TensorInfo yuv = TensorInfo::CreateYUVInfo(4, 2, YUV420SP);
  const Tensor planar = CompTensor::MergeCompNd({Tensor(yuv, Buffer())}, {{0, 0, 0}});
  ASSERT_EQ(planar.GetInitStatus(), OK);
  EXPECT_EQ(planar.Info().Format(), YUV420SP);

  // Rank 0 takes an empty offset. One scalar is a box, whereas two have no dimension along which
  // to join.
  const Tensor scalar =
      CompTensor::MergeCompNd({Tensor(TensorInfo::CreateNDInfo({}, UINT8), Buffer())}, {{}});
  EXPECT_EQ(scalar.GetInitStatus(), OK);
}

TEST_F(CompNdTest, TheBufferIsTheRecordNotElementMemory) {
  const std::vector<Tensor> parts = {
      Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, FLOAT32)),
      Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, FLOAT32))};
  const Buffer buffer = Buffer::BufferImpl::CreateCompNdBuffer(parts, {{0, 0}, {2, 0}});
  ASSERT_EQ(buffer.GetInitStatus(), OK);
  EXPECT_EQ(buffer.Device(), COMPND);
  EXPECT_EQ(buffer.DeviceId(), 0);
  // The size is that of the whole, 4 * 3 elements of 4 bytes, even though Data() is the address of
  // the record. Copying Size() bytes from Data() would therefore not copy elements.
  EXPECT_EQ(buffer.Size(), 48U);
  EXPECT_EQ(buffer.impl()->GetDeviceBackend(), nullptr);
  EXPECT_EQ(buffer.Data(), GetCompNdBuffer(buffer));
  // The record shares the sub-tensors, it does not copy them.
  EXPECT_EQ(GetCompNdBuffer(buffer)->roi_tensors[1].impl(), parts[1].impl());
}

TEST_F(CompNdTest, TheRecordKeepsItsSubTensorsAlive) {
  // Declared outside the block so that the record outlives the handle `part`.
  Tensor whole;
  std::weak_ptr<Buffer::BufferImpl> part_buffer;
  {
    Tensor part = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({3}, UINT8));
    part_buffer = part.Buffer().impl();
    whole = CompTensor::MergeCompNd({part}, {{0}});
  }
  EXPECT_FALSE(part_buffer.expired());
  // Dropping the composite releases the record, and with it the last handle on the part's buffer.
  whole = Tensor();
  EXPECT_TRUE(part_buffer.expired());
}

// The parts are stacked at rows 0, 2 and 4, one in host memory and two from the fake backend,
// which shows that merging does not require a common memory.
TEST_F(CompNdTest, SubTensorsMayLieAnywhere) {
  setenv("VORN_BACKEND", testing::kFakeBackendName, 1);
  auto device = testing::RegisterFakeBackend();
  const TensorInfo info = TensorInfo::CreateNDInfo({2, 3}, INT32);
  const Tensor parts[] = {Tensor::CreateHostTensor(info),
                          Tensor::CreateDeviceTensor(info, 0, 0, "fake"),
                          Tensor::CreateDeviceTensor(info, 0, 1, "fake")};
  const Tensor whole =
      CompTensor::MergeCompNd({parts[0], parts[1], parts[2]}, {{0, 0}, {2, 0}, {4, 0}});
  ASSERT_EQ(whole.GetInitStatus(), OK);
  EXPECT_EQ(whole.Info().Shape(), (Vec{6, 3}));
}

TEST_F(CompNdTest, ATensorMustAgreeWithTheRecord) {
  const Tensor whole = CompTensor::MergeCompNd({Part({2, 3}), Part({2, 3})}, {{0, 0}, {0, 3}});
  ASSERT_EQ(whole.GetInitStatus(), OK);
  EXPECT_EQ(Tensor(TensorInfo::CreateNDInfo({2, 6}, FLOAT32), whole.Buffer()).GetInitStatus(), OK);
  // {6, 2} has the same 12 elements and 48 bytes as {2, 6}; the whole description is compared, not
  // the size.
  EXPECT_EQ(Tensor(TensorInfo::CreateNDInfo({6, 2}, FLOAT32), whole.Buffer()).GetInitStatus(),
            UNINITIALIZED);
  EXPECT_TRUE(Logged("'comp_nd->Info() == info' FAILED!"));
}

TEST_F(CompNdTest, CompTensorHoldsOnlyInitialisedCompositeTensors) {
  const Tensor whole = CompTensor::MergeCompNd({Part({2, 3}), Part({2, 3})}, {{0, 0}, {0, 3}});
  // The constructor is given a non-const tensor, so the const `whole` is copied first; both share
  // one buffer.
  Tensor copy = whole;
  const CompTensor shared(copy);
  EXPECT_EQ(shared.GetInitStatus(), OK);
  ASSERT_EQ(shared.SubTensors().size(), 2U);
  // Equal addresses: the accessor returns the record's own vector, so the reference is good only
  // while a handle keeps the record alive.
  EXPECT_EQ(&shared.SubTensors(), &GetCompNdBuffer(whole.Buffer())->roi_tensors);
  EXPECT_EQ(shared.SubTensorOffsets(), (std::vector<Vec>{{0, 0}, {0, 3}}));

  Tensor host = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 6}, FLOAT32));
  // Its buffer is a real composite record, but the tensor was refused for its shape, so CompTensor
  // must look at the tensor's status too.
  Tensor refused(TensorInfo::CreateNDInfo({6, 2}, FLOAT32), whole.Buffer());
  for (Tensor* tensor : {&host, &refused}) {
    const CompTensor empty(*tensor);
    EXPECT_EQ(empty.GetInitStatus(), UNINITIALIZED);
    EXPECT_TRUE(empty.SubTensors().empty());
    EXPECT_TRUE(empty.SubTensorOffsets().empty());
  }

  Tensor taken = whole;
  const CompTensor moved(std::move(taken));
  EXPECT_EQ(moved.GetInitStatus(), OK);
  // The move constructor takes the implementation and leaves the source without one.
  EXPECT_EQ(taken.impl(), nullptr);
}

TEST_F(CompNdTest, OnlyACompositeBufferIsReadAsARecord) {
  const Tensor whole = CompTensor::MergeCompNd({Part({2, 3}), Part({2, 3})}, {{0, 0}, {0, 3}});
  Tensor copy = whole;
  CompTensor comp(copy);
  // A host tensor put in through AsTensor: its data pointer is element memory.
  comp.AsTensor() = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({64}, UINT8));
  EXPECT_TRUE(comp.SubTensors().empty());
  EXPECT_TRUE(comp.SubTensorOffsets().empty());

  // A COMPND buffer whose container is not a composite record.
  uint8_t bytes[64] = {};
  // The device says COMPND while the container is a plain one, so the device alone does not prove
  // that a record is behind the buffer.
  auto impl = std::make_shared<Buffer::BufferImpl>(
      std::make_unique<BufferContainer>(bytes, nullptr), sizeof(bytes), COMPND, 0, nullptr, false);
  comp.AsTensor() = Tensor(TensorInfo::CreateNDInfo({64}, UINT8), Buffer(impl));
  // The tensor constructor looks for the record as well and refuses when there is none.
  EXPECT_EQ(comp.AsTensor().GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(comp.SubTensors().empty());
  EXPECT_TRUE(Logged("'comp_nd' FAILED!"));
}

}  // namespace
}  // namespace vorn
