/*
 * Exercises Tensor::CopyTo between host memory and a fake device over many memory layouts, and
 * checks the bytes that arrive, the bytes that must stay, the transfers made and the log lines
 * that tell which path ran. The data tests typically fill the buffers with marker bytes, put a
 * known pattern into the source, copy, and read the destination back. Pairs with the same stored
 * strides can go as one flat copy; others go plane by plane as row runs, as a host transpose or
 * through host staging, and a rank-0 source takes a scalar path. The fixture sets up the fake
 * device and the log capture before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "fake_device.h"
#include "tensor_bytes.h"
#include "verbose_log.h"
#include "vorn/vorn_stream.h"
#include "vorn/vorn_tensor.h"
#include "vorn_buffer_container.h"
#include "vorn_buffer_impl.h"
#include "vorn_stream_impl.h"
#include "vorn_tensor_impl.h"
#include "vorn_tensor_info_impl.h"

namespace vorn {
namespace {

using testing::FakeOp;
using Vec = std::vector<int64_t>;
using Elements = std::vector<std::vector<uint8_t>>;

enum class Place { kHost, kDevice };

const char* PlaceName(Place place) { return place == Place::kHost ? "host" : "device"; }

// A layout of the [3, 4] INT16 tensor that every case of the table copies.
struct Layout {
  const char* name;
  // Byte steps, outermost dimension first. Make reads them only when both flags are false.
  Vec strides;
  bool bare = false;  // keeps no strides at all
  bool view = false;  // the region [1..3] x [2..5] of a [5, 7] parent
};

const Vec kShape = {3, 4};
const Vec kParentShape = {5, 7};
const Vec kViewStart = {1, 2};
// Row 1 of the parent starts after 7 INT16, which is 14 bytes, and column 2 lies 4 bytes further:
// 18.
constexpr uint64_t kViewOffset = 1 * 14 + 2 * 2;

// The view has to stay last: the staging and view-to-view tests pick it with kLayouts.back().
const std::vector<Layout> kLayouts = {
    {"no strides", {}, true},
    {"C order", {8, 2}},
    {"padded rows", {12, 2}},
    {"column-major", {2, 6}},
    // C order by its strides, yet no row is a run of contiguous elements.
    {"innermost stride wider than the element", {16, 4}},
    {"view into a parent", {}, false, true},
};

// A tensor and, for a view, the parent it was selected from.
struct Made {
  Tensor tensor;
  Tensor parent;
  bool view = false;
  // The tensor whose buffer holds every byte involved.
  const Tensor& Holder() const { return view ? parent : tensor; }
};

class TensorCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureVerboseLog();
    device_ = testing::RegisterFakeBackend();
    memory_ = testing::TensorBytes(device_);
  }

  static Tensor Create(Place place, const TensorInfo& info) {
    return place == Place::kHost
               ? Tensor::CreateHostTensor(info)
               : Tensor::CreateDeviceTensor(info, 0, 0, testing::kFakeBackendAlias);
  }

  // A view comes from SelectROI on a new 5 x 7 parent, which is kept in the result so that a test
  // can fill and inspect the bytes around the view.
  static Made Make(Place place, const Layout& layout) {
    Made made;
    made.view = layout.view;
    if (layout.view) {
      made.parent = Create(place, TensorInfo::CreateNDInfo(kParentShape, INT16));
      made.tensor = made.parent.SelectROI(kViewStart, kShape);
    } else {
      made.tensor =
          Create(place, layout.bare ? testing::BareInfo(kShape, INT16)
                                    : TensorInfo::CreateNDInfo(kShape, INT16, layout.strides));
    }
    // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function that returns void.
    EXPECT_EQ(made.tensor.GetInitStatus(), OK);
    return made;
  }

  // The parent's bytes all `fill`, but for the view's elements.
  std::vector<uint8_t> ParentAround(const Made& view, uint8_t fill, const Elements& elements) {
    std::vector<uint8_t> bytes(view.parent.Buffer().Size(), fill);
    const std::vector<uint64_t> offsets = testing::ElementOffsets(view.tensor.Info());
    for (size_t k = 0; k < offsets.size(); ++k) {
      // ElementOffsets counts from the view's first element, so the view's place in the parent is
      // added. View element [1, 1] is number 5 with offset 14 + 2; 18 + 16 = 34 is parent element
      // [2, 3].
      std::copy(elements[k].begin(), elements[k].end(), bytes.begin() + kViewOffset + offsets[k]);
    }
    return bytes;
  }

  size_t Calls(FakeOp op) const { return device_->CountCalls(op); }

  std::shared_ptr<testing::LogCapture> log_;
  std::shared_ptr<testing::FakeDevice> device_;
  // TensorBytes has no default constructor; SetUp replaces this one as soon as the device exists.
  testing::TensorBytes memory_{nullptr};
};

// Every place and layout into every other: the destination ends up with the
// source's elements, a view's parent keeps every byte outside the view, and
// no access falls outside any buffer (ASan for the host, the fake device's
// record for device memory).
TEST_F(TensorCopyTest, EveryPlaceAndLayoutIntoEveryOther) {
  // Bytes 1 to 24, two per element, so neither fill value below (0x5A and 0xEE) can pass for
  // copied data.
  const Elements pattern = testing::Pattern(12, 2);
  for (Place src_place : {Place::kHost, Place::kDevice}) {
    for (const Layout& src_layout : kLayouts) {
      for (Place dst_place : {Place::kHost, Place::kDevice}) {
        for (const Layout& dst_layout : kLayouts) {
          SCOPED_TRACE(std::string(PlaceName(src_place)) + " " + src_layout.name + " -> " +
                       PlaceName(dst_place) + " " + dst_layout.name);
          log_->Clear();
          const Made src = Make(src_place, src_layout);
          Made dst = Make(dst_place, dst_layout);
          // The fill must come before PutElements, which changes only the element bytes and keeps
          // the rest. What lies in the source's gaps or around its view is then 0x5A, and the 0xEE
          // in the destination shows an element that the copy skipped.
          memory_.Fill(src.Holder(), 0x5A);
          testing::PutElements(memory_, src.tensor, pattern);
          memory_.Fill(dst.Holder(), 0xEE);

          ASSERT_EQ(src.tensor.CopyTo(dst.tensor), OK);
          EXPECT_EQ(testing::Elements(memory_, dst.tensor), pattern);
          if (dst_layout.view) {
            // Comparing the whole parent catches writes into the gaps between the view's rows,
            // which the element comparison does not see.
            EXPECT_EQ(memory_.Read(dst.parent), ParentAround(dst, 0xEE, pattern));
          }
          EXPECT_FALSE(log_->Contains("FAILED"));
          EXPECT_TRUE(device_->Violations().empty());
        }
      }
    }
  }
}

// YUV layouts of two 6 x 4 images: the planes are copied one after the
// other, and a plane's gaps (which hold the other plane of the batch) keep
// what the other plane's copy put there.
TEST_F(TensorCopyTest, YUVPlanesBetweenLayoutsAndPlaces) {
  struct YUVLayout {
    const char* name;
    Vec strides;
  };
  const std::vector<YUVLayout> layouts = {
      {"formula strides", {}},
      {"Y and UV rows of 8 bytes", {64, 8, 1, 64, 8, 2, 1, 40}},
      {"Y rows of 6, UV rows of 8 bytes", {64, 6, 1, 64, 8, 2, 1, 40}},
  };
  auto make = [](Place place, const YUVLayout& layout) {
    TensorInfo info = TensorInfo::CreateYUVInfo(2, 6, 4, YUV420SP);
    if (!layout.strides.empty()) {
      // Strides written through the impl go around the factory, so the contiguity state has to be
      // refreshed before the description is checked and used.
      info.impl()->GetStride() = layout.strides;
      info.impl()->UpdateContiguous();
    }
    EXPECT_TRUE(info.impl()->VerifyYUVTensorInfo());
    return Create(place, info);
  };
  // Splits a YUV tensor and reads both planes in index order, so that tensors with different
  // strides give equal results when their pixels agree.
  auto planes = [this](const Tensor& yuv) {
    Tensor y;
    Tensor uv;
    EXPECT_EQ(yuv.SplitYUV(y, uv), OK);
    return std::make_pair(testing::Elements(memory_, y), testing::Elements(memory_, uv));
  };
  // Y holds 1 to 48 (two images of 6 x 4) and UV 101 to 124 (two images with 2 rows of 6 bytes),
  // so bytes that land in the wrong plane are noticed.
  Elements uv_pattern = testing::Pattern(24, 1);
  for (std::vector<uint8_t>& element : uv_pattern) {
    element[0] = static_cast<uint8_t>(element[0] + 100);
  }
  for (Place src_place : {Place::kHost, Place::kDevice}) {
    for (const YUVLayout& src_layout : layouts) {
      for (Place dst_place : {Place::kHost, Place::kDevice}) {
        for (const YUVLayout& dst_layout : layouts) {
          SCOPED_TRACE(std::string(PlaceName(src_place)) + " " + src_layout.name + " -> " +
                       PlaceName(dst_place) + " " + dst_layout.name);
          log_->Clear();
          const Tensor src = make(src_place, src_layout);
          Tensor dst = make(dst_place, dst_layout);
          Tensor src_y;
          Tensor src_uv;
          ASSERT_EQ(src.SplitYUV(src_y, src_uv), OK);
          memory_.Fill(src, 0x5A);
          // src_y and src_uv refer to the memory of src, so writing through them fills the planes
          // in place. Each PutElements reads the buffer first and leaves the other plane's bytes
          // alone.
          testing::PutElements(memory_, src_y, testing::Pattern(48, 1));
          testing::PutElements(memory_, src_uv, uv_pattern);
          memory_.Fill(dst, 0xEE);

          ASSERT_EQ(src.CopyTo(dst), OK);
          EXPECT_EQ(planes(dst), planes(src));
          EXPECT_FALSE(log_->Contains("FAILED"));
          EXPECT_TRUE(device_->Violations().empty());
        }
      }
    }
  }
}

TEST_F(TensorCopyTest, RefusedPairs) {
  const Tensor matrix = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT16));
  struct Case {
    const char* name;
    Tensor dst;
    const char* log;  // null: nothing at error level
  };
  // A shape mismatch is refused without an error line. The YUV pair also differs in shape yet
  // still has to log the format failure, so the format check cannot sit behind a silent return on
  // the shape.
  const std::vector<Case> cases = {
      {"other shape", Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({3, 2}, INT16)), nullptr},
      {"other data type", Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, UINT16)),
       "'info_.DataType() == dst->info_.DataType()' FAILED!"},
      {"other format", Tensor::CreateHostTensor(TensorInfo::CreateYUVInfo(2, 2, YUV444SP)),
       "'info_.Format() == dst->info_.Format()' FAILED!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Tensor dst = c.dst;
    EXPECT_EQ(matrix.CopyTo(dst), INVALID_ARGUMENT);
    if (c.log == nullptr) {
      EXPECT_FALSE(log_->Contains("FAILED"));
    } else {
      EXPECT_TRUE(log_->Contains(c.log));
    }
  }
  // A YUV tensor and an ND tensor of the same shape.
  const Tensor yuv = Tensor::CreateHostTensor(TensorInfo::CreateYUVInfo(2, 2, YUV444SP));
  // The shapes agree here, so it is the format that has to stop the copy.
  Tensor nd = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({3, 2, 2}, UINT8));
  EXPECT_EQ(yuv.CopyTo(nd), INVALID_ARGUMENT);

  Tensor moved = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT16));
  Tensor taken = std::move(moved);
  EXPECT_EQ(matrix.CopyTo(moved), INVALID_ARGUMENT);
  EXPECT_EQ(moved.CopyTo(taken), INVALID_ARGUMENT);
}

TEST_F(TensorCopyTest, TheCopyIsLoggedWithBothDescriptions) {
  const Tensor src = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2}, INT8));
  // The stride of 2 is needed: with equal strides the flat copy would run and the "Tensor::CopyTo
  // from" line would not appear. The logged size of 2 matches the source's two INT8 elements.
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2}, INT8, {2}));
  ASSERT_EQ(src.CopyTo(dst), OK);
  EXPECT_TRUE(log_->Contains("[CopyTo] src: TensorInfo: shape: [2], stride: [1]"));
  EXPECT_TRUE(log_->Contains(" DevType 0 dst: TensorInfo: shape: [2], stride: [2]"));
  EXPECT_TRUE(log_->Contains("[VORN] Tensor::CopyTo from TensorInfo: shape: [2]"));
  EXPECT_TRUE(log_->Contains(") size=2"));
}

// A rank-0 tensor and a tensor of shape [1] are the same shape; with stride
// lists that differ they are copied by the scalar path, which moves the
// smaller of the two buffers, span included.
TEST_F(TensorCopyTest, ScalarCopiesTheSmallerBuffer) {
  // Buffer sizes are data plus span: 4 + 4 = 8 bytes here and 4 + 8 = 12 in the destination, so 8
  // bytes move and the last 4 keep their fill.
  const Tensor src = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({}, INT32, {}, 4));
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({1}, INT32, {8}, 8));
  memory_.Write(src, {1, 2, 3, 4, 5, 6, 7, 8});
  memory_.Fill(dst, 0xEE);
  ASSERT_EQ(src.CopyTo(dst), OK);
  EXPECT_EQ(memory_.Read(dst),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(TensorCopyTest, SameStoredStridesGiveOneFlatCopy) {
  // Descriptions that are not OK: only the buffers count for a flat copy.
  TensorInfo src_info = TensorInfo::CreateNDInfo({2, 3}, INT8, {4, 1}, 2);
  src_info.impl()->GetStatus() = INVALID_ARGUMENT;
  const Tensor src(src_info, Buffer::CreateHostBuffer(src_info.MemSize()));
  TensorInfo dst_info = TensorInfo::CreateNDInfo({2, 3}, INT8, {4, 1});
  dst_info.impl()->GetStatus() = INVALID_ARGUMENT;
  Tensor dst(dst_info, Buffer::CreateHostBuffer(dst_info.MemSize() + 4));
  ASSERT_NE(src.GetInitStatus(), OK);
  memory_.Write(src, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  memory_.Fill(dst, 0xEE);
  ASSERT_EQ(src.CopyTo(dst), OK);
  // The source's data size, 7 bytes, not its span or the rest of dst.
  EXPECT_EQ(memory_.Read(dst), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE}));
  // That line belongs to the plane-by-plane path, which a flat copy does not reach.
  EXPECT_FALSE(log_->Contains("Tensor::CopyTo from"));
}

TEST_F(TensorCopyTest, IdenticalDeviceAndHostDescriptionsMoveTheDataSize) {
  // 16 INT16 take 32 bytes and the span adds 32 more, so a copy of the whole buffer would show up
  // as a transfer of 64.
  const TensorInfo info = TensorInfo::CreateNDInfo({4, 4}, INT16, {}, 32);
  const Tensor src = Create(Place::kDevice, info);
  Tensor dst = Create(Place::kHost, info);
  ASSERT_EQ(src.CopyTo(dst), OK);
  const std::vector<testing::FakeCall> calls = device_->Calls();
  ASSERT_EQ(Calls(FakeOp::kDeviceToHost), 1U);
  const auto transfer = std::find_if(calls.begin(), calls.end(), [](const testing::FakeCall& c) {
    return c.op == FakeOp::kDeviceToHost;
  });
  EXPECT_EQ(transfer->size, 32);
}

TEST_F(TensorCopyTest, EmptyAgainstWrittenOutStridesIsOneRun) {
  // One side stores no strides and the other stores {12, 4, 1}. The lists differ, so the flat
  // shortcut for equal strides does not apply, but both describe C order without gaps.
  const Tensor src = Tensor::CreateHostTensor(testing::BareInfo({2, 3, 4}, INT8));
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT8));
  std::iota(static_cast<uint8_t*>(src.Data()), static_cast<uint8_t*>(src.Data()) + 24, 0);
  ASSERT_EQ(src.CopyTo(dst), OK);
  EXPECT_TRUE(log_->Contains("[VORN] H2H COrder Copy from "));
  EXPECT_EQ(std::memcmp(src.Data(), dst.Data(), 24), 0);
}

TEST_F(TensorCopyTest, PaddingOfTheDestinationIsUntouched) {
  const Tensor src = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT8));
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3, 4}, INT8, {24, 8, 1}));
  std::iota(static_cast<uint8_t*>(src.Data()), static_cast<uint8_t*>(src.Data()) + 24, 1);
  memory_.Fill(dst, 0xEE);
  ASSERT_EQ(src.CopyTo(dst), OK);
  std::vector<uint8_t> expected(dst.Buffer().Size(), 0xEE);
  // The 2 x 3 outer indices make six rows of 4 bytes, 8 bytes apart; row 5 starts at 40 and the
  // buffer ends at 44, with no gap after it.
  for (int row = 0; row < 6; ++row) {
    for (int k = 0; k < 4; ++k) {
      expected[row * 8 + k] = static_cast<uint8_t>(row * 4 + k + 1);
    }
  }
  EXPECT_EQ(memory_.Read(dst), expected);
  EXPECT_TRUE(log_->Contains("[VORN] H2H COrder Copy from "));
}

TEST_F(TensorCopyTest, HostLayoutsThatAreNotRunsAreTransposed) {
  struct Case {
    const char* name;
    Vec strides;
  };
  const std::vector<Case> cases = {
      {"column-major", {4, 8}},
      {"innermost stride 8", {24, 8}},
      // C order by its strides, but each row starts inside the one before.
      {"overlapping rows", {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const Tensor src = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT32, c.strides));
    Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT32));
    testing::PutElements(memory_, src, testing::Pattern(6, 4));
    ASSERT_EQ(src.CopyTo(dst), OK);
    // With strides {4, 4} the elements [0, 1] and [1, 0] share offset 4, so the pattern does not
    // survive being written. Reading the source back gives the values that the copy must deliver.
    EXPECT_EQ(testing::Elements(memory_, dst), testing::Elements(memory_, src));
    EXPECT_TRUE(log_->Contains("[VORN] H2H Transpose from "));
  }
}

TEST_F(TensorCopyTest, PaddedDeviceRowsTakeOneTransferEach) {
  // Rows hold 6 bytes at a distance of 16, so each of the five goes in a transfer of its own.
  const Tensor src = Create(Place::kDevice, TensorInfo::CreateNDInfo({5, 3}, INT16, {16, 2}));
  Tensor dst = Create(Place::kHost, TensorInfo::CreateNDInfo({5, 3}, INT16));
  ASSERT_EQ(src.CopyTo(dst), OK);
  EXPECT_EQ(Calls(FakeOp::kDeviceToHost), 5U);
  EXPECT_TRUE(log_->Contains("[VORN] H2D or D2H COrder Copy from "));
}

TEST_F(TensorCopyTest, NonCOrderDeviceSourceIsStagedOnce) {
  const Tensor src = Create(Place::kDevice, TensorInfo::CreateNDInfo({5, 3}, INT16, {2, 10}));
  Tensor dst = Create(Place::kHost, TensorInfo::CreateNDInfo({5, 3}, INT16));
  const Elements pattern = testing::Pattern(15, 2);
  testing::PutElements(memory_, src, pattern);
  ASSERT_EQ(src.CopyTo(dst), OK);
  // PutElements above goes through the fake device's own Read and Write, which do not add to the
  // count. The single transfer brings the source to the host, where it is rearranged; a host
  // destination needs no way back.
  EXPECT_EQ(Calls(FakeOp::kDeviceToHost), 1U);
  EXPECT_EQ(Calls(FakeOp::kHostToDevice), 0U);
  EXPECT_TRUE(log_->Contains("[VORN] Fallback via Host staging for non-COrder D2H/H2D/D2D"));
  EXPECT_EQ(testing::Elements(memory_, dst), pattern);
}

// Device to device with a layout that is not C order crosses the host twice:
// the first transfer on the source's stream, the last on the destination's.
TEST_F(TensorCopyTest, DeviceToDeviceStagingUsesBothStreams) {
  const Tensor src = Create(Place::kDevice, TensorInfo::CreateNDInfo({5, 3}, INT16, {2, 10}));
  Tensor dst = Create(Place::kDevice, TensorInfo::CreateNDInfo({5, 3}, INT16));
  Stream src_stream(true);
  Stream dst_stream(true);
  ASSERT_EQ(src.Buffer().impl()->SetStream(src_stream), OK);
  ASSERT_EQ(dst.Buffer().impl()->SetStream(dst_stream), OK);
  // Drops what creating the tensors and setting the streams may have recorded, so the list starts
  // with the copy.
  device_->ClearCalls();
  ASSERT_EQ(src.CopyTo(dst), OK);
  std::vector<testing::FakeCall> transfers;
  for (const testing::FakeCall& call : device_->Calls()) {
    if (call.op == FakeOp::kDeviceToHost || call.op == FakeOp::kHostToDevice ||
        call.op == FakeOp::kDeviceToDevice) {
      transfers.push_back(call);
    }
  }
  // Two transfers suffice because the destination is C order without gaps; the view test below
  // needs its destination fetched first.
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[0].op, FakeOp::kDeviceToHost);
  EXPECT_EQ(transfers[0].stream, src_stream.impl()->GetRawStream());
  EXPECT_EQ(transfers[1].op, FakeOp::kHostToDevice);
  EXPECT_EQ(transfers[1].stream, dst_stream.impl()->GetRawStream());
  EXPECT_NE(transfers[0].stream, transfers[1].stream);
}

// The staging paths into a device view fetch the view's bytes first, so
// that writing the staged bytes back changes only the view's elements.
TEST_F(TensorCopyTest, StagingIntoADeviceViewKeepsTheParent) {
  const Elements pattern = testing::Pattern(12, 2);
  for (Place src_place : {Place::kHost, Place::kDevice}) {
    SCOPED_TRACE(PlaceName(src_place));
    log_->Clear();
    // Column-major strides in the source force the staging path for host and device sources alike.
    const Tensor src = Create(src_place, TensorInfo::CreateNDInfo(kShape, INT16, {2, 6}));
    testing::PutElements(memory_, src, pattern);
    Made dst = Make(Place::kDevice, kLayouts.back());
    memory_.Fill(dst.parent, 0xEE);
    ASSERT_EQ(src.CopyTo(dst.tensor), OK);
    EXPECT_TRUE(log_->Contains("[VORN] Fallback via Host staging for non-COrder D2H/H2D/D2D"));
    EXPECT_EQ(memory_.Read(dst.parent), ParentAround(dst, 0xEE, pattern));
  }
}

TEST_F(TensorCopyTest, ViewIntoViewOfTheSameLayoutKeepsTheParent) {
  const Elements pattern = testing::Pattern(12, 2);
  for (Place place : {Place::kHost, Place::kDevice}) {
    SCOPED_TRACE(PlaceName(place));
    const Made src = Make(place, kLayouts.back());
    memory_.Fill(src.parent, 0x5A);
    testing::PutElements(memory_, src.tensor, pattern);
    Made dst = Make(place, kLayouts.back());
    memory_.Fill(dst.parent, 0xEE);
    // Both views have the same strides, but a flat copy would carry gap bytes along, as in
    // SameStoredStridesGiveOneFlatCopy. The 6 bytes between the rows belong to the destination's
    // parent and must stay 0xEE instead of turning into 0x5A.
    ASSERT_EQ(src.tensor.CopyTo(dst.tensor), OK);
    EXPECT_EQ(memory_.Read(dst.parent), ParentAround(dst, 0xEE, pattern));
  }
}

// A view keeps its source's span, so its buffer reaches into the parent's
// next row; a copy writes no further than the view's data.
TEST_F(TensorCopyTest, ContiguousViewKeepsThePartOfItsParentPastItsData) {
  const Elements pattern = testing::Pattern(12, 2);
  for (Place place : {Place::kHost, Place::kDevice}) {
    SCOPED_TRACE(PlaceName(place));
    // Rows 1 and 2 of 12 bytes each start at 12 and end at 36; with the inherited span the view's
    // buffer runs to 44, into row 3.
    const Tensor parent = Create(place, TensorInfo::CreateNDInfo({4, 6}, INT16, {}, 8));
    const Tensor view = parent.SelectROI({1, 0}, {2, 6});
    ASSERT_TRUE(view.Info().IsContiguous());
    ASSERT_EQ(view.Buffer().Size(), 24U + 8U);
    // The source has the same buffer size of 32 bytes, so a copy sized by the smaller buffer would
    // move 32 and overwrite 8 bytes of the parent's row 3.
    const Tensor src = Create(place, testing::BareInfo({2, 6}, INT16, 8));
    memory_.Fill(src, 0x5A);
    testing::PutElements(memory_, src, pattern);
    memory_.Fill(parent, 0xEE);
    Tensor dst = view;
    ASSERT_EQ(src.CopyTo(dst), OK);
    std::vector<uint8_t> expected(parent.Buffer().Size(), 0xEE);
    for (size_t k = 0; k < pattern.size(); ++k) {
      std::copy(pattern[k].begin(), pattern[k].end(), expected.begin() + 12 + 2 * k);
    }
    EXPECT_EQ(memory_.Read(parent), expected);
  }
}

// A single image whose Y planes match while the UV planes differ: the Y
// plane goes across in one transfer.
TEST_F(TensorCopyTest, MatchingPlaneOfAYUVImageGoesDirectly) {
  const TensorInfo src_info = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
  TensorInfo dst_info = TensorInfo::CreateYUVInfo(6, 4, YUV420SP);
  // The leading 6 and 1 repeat the Y strides of the default layout, while UV rows grow from 6 to 8
  // bytes. One copy therefore logs both the direct path and the row-by-row path.
  dst_info.impl()->GetStride() = {6, 1, 8, 2, 1, 32};
  dst_info.impl()->UpdateContiguous();
  ASSERT_TRUE(dst_info.impl()->VerifyYUVTensorInfo());
  const Tensor src = Create(Place::kHost, src_info);
  Tensor dst = Create(Place::kDevice, dst_info);
  ASSERT_EQ(src.CopyTo(dst), OK);
  EXPECT_TRUE(log_->Contains("[VORN] H2D or D2H directly  "));
  EXPECT_TRUE(log_->Contains("[VORN] H2D or D2H COrder Copy from "));
}

TEST_F(TensorCopyTest, TensorsWithoutElementsCopyNothing) {
  for (Place place : {Place::kHost, Place::kDevice}) {
    SCOPED_TRACE(PlaceName(place));
    device_->ClearCalls();
    const Tensor src = Create(place, TensorInfo::CreateNDInfo({0, 3}, INT16));
    Tensor padded = Create(place, TensorInfo::CreateNDInfo({0, 3}, INT16, {8, 2}));
    EXPECT_EQ(src.CopyTo(padded), OK);
    EXPECT_EQ(Calls(FakeOp::kDeviceToHost) + Calls(FakeOp::kHostToDevice) +
                  Calls(FakeOp::kDeviceToDevice),
              0U);
    // Neither side stores strides, so this pair meets the flat copy with zero bytes, whereas the
    // pair above differs in its strides. Only the status and the memory accesses are checked here.
    const Tensor bare = Create(place, testing::BareInfo({0, 3}, INT16));
    Tensor same = Create(place, testing::BareInfo({0, 3}, INT16));
    EXPECT_EQ(bare.CopyTo(same), OK);
    EXPECT_TRUE(device_->Violations().empty());
  }
}

// Tensors over buffers smaller than their descriptions reach are refused
// before any byte moves.
TEST_F(TensorCopyTest, BuffersSmallerThanTheirDescriptionAreRefused) {
  const TensorInfo c_order = TensorInfo::CreateNDInfo({3, 4}, INT16);
  const TensorInfo padded = TensorInfo::CreateNDInfo({3, 4}, INT16, {16, 2});
  auto short_buffer = [](Place place, const TensorInfo& info) {
    // One byte less than the data needs: 23 of 24 for the C-order description and 39 of 40 for the
    // padded one (2 x 16 + 8).
    const uint64_t size = info.Size() - 1;
    return place == Place::kHost ? Buffer::CreateHostBuffer(size)
                                 : Buffer::CreateDeviceBuffer(size, 0, testing::kFakeBackendAlias);
  };
  for (Place src_place : {Place::kHost, Place::kDevice}) {
    for (Place dst_place : {Place::kHost, Place::kDevice}) {
      for (const TensorInfo& dst_info : {c_order, padded}) {
        SCOPED_TRACE(std::string(PlaceName(src_place)) + " -> " + PlaceName(dst_place));
        device_->ClearCalls();
        const Tensor src = Create(src_place, c_order);
        Tensor small_dst(dst_info, short_buffer(dst_place, dst_info));
        // Building a tensor over a short buffer succeeds, so the size check falls to CopyTo. The
        // two descriptions reach it with equal and with different strides.
        ASSERT_EQ(small_dst.GetInitStatus(), OK);
        EXPECT_EQ(src.CopyTo(small_dst), OUT_OF_RANGE);
        const Tensor small_src(dst_info, short_buffer(src_place, dst_info));
        Tensor dst = Create(dst_place, c_order);
        EXPECT_EQ(small_src.CopyTo(dst), OUT_OF_RANGE);
        EXPECT_EQ(Calls(FakeOp::kDeviceToHost) + Calls(FakeOp::kHostToDevice) +
                      Calls(FakeOp::kDeviceToDevice),
                  0U);
      }
    }
  }
  EXPECT_TRUE(log_->Contains("'buffer.Size() >= info.Size()' FAILED!"));
  // A tensor over no memory at all.
  const Tensor src = Create(Place::kHost, c_order);
  Tensor nothing(c_order, Buffer());
  EXPECT_EQ(src.CopyTo(nothing), OUT_OF_RANGE);
}

TEST_F(TensorCopyTest, StridesThatDoNotFitTheShapeAreRefused) {
  const TensorInfo odd = TensorInfo::CreateNDInfo({3, 4}, INT16, {8});
  ASSERT_EQ(odd.GetInitStatus(), OK);
  // One stride for two dimensions passes creation, so the copy has to refuse it. The buffer of 64
  // bytes is ample for 24 bytes of data, and the expected code is INVALID_ARGUMENT, not the
  // OUT_OF_RANGE of a short buffer.
  Tensor src(odd, Buffer::CreateHostBuffer(64));
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({3, 4}, INT16));
  EXPECT_EQ(src.CopyTo(dst), INVALID_ARGUMENT);
  EXPECT_EQ(dst.CopyTo(src), INVALID_ARGUMENT);
}

TEST_F(TensorCopyTest, TensorStatusesGateThePlanePath) {
  // The strides differ from those of the C-order partner, which keeps the copy off the flat path;
  // there a bad status would not matter.
  TensorInfo info = TensorInfo::CreateNDInfo({2, 3}, INT16, {8, 2});
  info.impl()->GetStatus() = UNINITIALIZED;
  const Tensor src(info, Buffer::CreateHostBuffer(info.MemSize()));
  ASSERT_EQ(src.GetInitStatus(), UNINITIALIZED);
  Tensor dst = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT16));
  EXPECT_EQ(src.CopyTo(dst), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'status_ ' values: 1 !=0 FAILED!"));
  // The status is logged at two levels, in CopyToNd and by its caller.
  EXPECT_TRUE(log_->Contains("'CopyToNd(dst) ' values: 1 !=0 FAILED!"));
  log_->Clear();
  const Tensor good = Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({2, 3}, INT16));
  Tensor bad_dst(info, Buffer::CreateHostBuffer(info.MemSize()));
  EXPECT_EQ(good.CopyTo(bad_dst), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("'dst->status_ ' values: 1 !=0 FAILED!"));
}

TEST_F(TensorCopyTest, FailedTransfers) {
  const TensorInfo padded = TensorInfo::CreateNDInfo({3, 4}, INT16, {16, 2});
  const TensorInfo c_order = TensorInfo::CreateNDInfo({3, 4}, INT16);

  // A failing row leaves the rows before it copied.
  const Tensor rows = Create(Place::kDevice, padded);
  testing::PutElements(memory_, rows, testing::Pattern(12, 2));
  Tensor host = Create(Place::kHost, c_order);
  memory_.Fill(host, 0xEE);
  // The 1 lets one transfer pass: row 0 arrives, row 1 fails. Host rows take 8 bytes, so byte 8 is
  // the first of row 1 and keeps its fill. The caller sees ERR_UNDEFINED, not the device's
  // ERR_KERNEL.
  device_->FailOn(FakeOp::kDeviceToHost, ERR_KERNEL, 1);
  EXPECT_EQ(rows.CopyTo(host), ERR_UNDEFINED);
  const std::vector<uint8_t> bytes = memory_.Read(host);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[8], 0xEE);
  // These strings quote the source text of the failed checks, so rewording such an expression
  // means updating them.
  EXPECT_TRUE(log_->Contains(
      "'COrderAlignCopy(shape.data(), shape.size(), std::min(Size(), dst->Size()), "
      "stride_src.data(), stride_dst.data(), 0, 0, copy_func) == Status::OK' FAILED!"));

  // A failing single transfer of a matching plane or a staging transfer.
  device_->ClearFailures();
  // With no third argument the first host-to-device transfer fails already. The setting stays on
  // for both copies below, the staged one and the scalar one.
  device_->FailOn(FakeOp::kHostToDevice, ERR_KERNEL);
  const Tensor column_major = Create(Place::kHost, TensorInfo::CreateNDInfo({3, 4}, INT16, {2, 6}));
  Tensor device = Create(Place::kDevice, c_order);
  EXPECT_EQ(column_major.CopyTo(device), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains(
      "'backend_dst->BufferCopy(host_dst.Buffer(), dst_buf, stream_dst, true) == Status::OK' "
      "FAILED!"));
  const Tensor scalar = Create(Place::kHost, TensorInfo::CreateNDInfo({}, INT16));
  Tensor device_scalar = Create(Place::kDevice, TensorInfo::CreateNDInfo({1}, INT16));
  EXPECT_EQ(scalar.CopyTo(device_scalar), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains(
      "'device_backend->BufferCopy(src_buf, dst_buf, stream, true) == Status::OK' FAILED!"));
}

// A device buffer whose device interface is missing.
TEST_F(TensorCopyTest, DeviceMemoryWithoutDeviceInterface) {
  std::vector<uint8_t> memory(64);
  // Wraps host bytes as ZRTL memory with a null device interface. The vector is declared before
  // the impl and so outlives it.
  auto impl = std::make_shared<Buffer::BufferImpl>(
      std::make_unique<BufferContainer>(memory.data(), nullptr), memory.size(), ZRTL, 0, nullptr,
      false);
  Tensor orphan(TensorInfo::CreateNDInfo({3, 4}, INT16), Buffer(impl));
  const Tensor src = Create(Place::kHost, TensorInfo::CreateNDInfo({3, 4}, INT16, {16, 2}));
  EXPECT_EQ(src.CopyTo(orphan), INVALID_ARGUMENT);
  EXPECT_TRUE(
      log_->Contains("'device_backend != nullptr && \"Device_backend of src or dst "
                     "device_tensor must be valid\"' FAILED!"));
  Tensor orphan_scalar(TensorInfo::CreateNDInfo({1}, INT16), Buffer(impl));
  const Tensor scalar = Create(Place::kHost, TensorInfo::CreateNDInfo({}, INT16));
  EXPECT_EQ(scalar.CopyTo(orphan_scalar), INVALID_ARGUMENT);
  // The quote right after nullptr keeps this from matching the earlier, longer message, so the log
  // needs no clearing in between.
  EXPECT_TRUE(log_->Contains("'device_backend != nullptr' FAILED!"));
}

}  // namespace
}  // namespace vorn
