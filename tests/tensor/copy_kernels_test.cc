/*
 * Checks three copy routines through shapes, byte strides and exact results. COrderAlignCopy and
 * CopyElementRuns are given no memory: they pass source offset, destination offset and size to a
 * callback, and a Recorder keeps these so that a test can compare the whole list in order.
 * TransposeH2H works on real buffers, which are compared with literal values or with an
 * element-by-element walk over both sets of strides.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "verbose_log.h"
#include "vorn_copy_kernels.h"

namespace vorn {
namespace {

using Vec = std::vector<int64_t>;

struct CopyRun {
  uint64_t src_offset;
  uint64_t dst_offset;
  uint64_t size;
  bool operator==(const CopyRun& other) const {
    return std::tie(src_offset, dst_offset, size) ==
           std::tie(other.src_offset, other.dst_offset, other.size);
  }
};

std::ostream& operator<<(std::ostream& os, const CopyRun& run) {
  return os << "{" << run.src_offset << ", " << run.dst_offset << ", " << run.size << "}";
}

// A copy function that records its runs and fails from the `fail_at`-th on.
struct Recorder {
  std::vector<CopyRun> runs;
  // Counts from zero and is compared after the run is stored: 0 fails the first run, 1 the second,
  // and the failing run is recorded too. SIZE_MAX can't be exceeded, so by default no run fails.
  size_t fail_at = SIZE_MAX;
  Status failure = Status::ERR_KERNEL;

  // The returned function holds a pointer to this Recorder, which must stay alive and in place
  // until the copy has returned.
  RunCopyFn Fn() {
    return [this](uint64_t src_off, uint64_t dst_off, uint64_t size) {
      runs.push_back({src_off, dst_off, size});
      return runs.size() > fail_at ? failure : Status::OK;
    };
  }
};

// The rank passed is shape.size(), so both strides need as many entries as the shape. size reaches
// a run only when the copy isn't split; after a split, a run is as long as the smaller of the two
// strides of the dimension that was split last.
struct AlignCase {
  const char* name;
  Vec shape;
  uint64_t size;
  Vec src_stride;
  Vec dst_stride;
  uint64_t src_offset;
  uint64_t dst_offset;
  std::vector<CopyRun> runs;
};

TEST(COrderAlignCopyTest, CutsTheCopyIntoRuns) {
  // With rows padded at the source, strides 16 and 12 differ, so two runs of 12 bytes start at 0/0
  // and 16/12, and the size 28 plays no part. In the last case the outer strides are both 8, yet
  // each plane is visited separately because the middle strides 4 and 2 differ.
  const std::vector<AlignCase> cases = {
      {"identical strides, rank 3", {2, 3, 4}, 24, {12, 4, 1}, {12, 4, 1}, 5, 7, {{5, 7, 24}}},
      {"rank 0", {}, 9, {}, {}, 1, 2, {{1, 2, 9}}},
      {"rows padded at the destination",
       {2, 3, 4},
       24,
       {12, 4, 1},
       {24, 8, 1},
       0,
       0,
       {{0, 0, 4}, {4, 8, 4}, {8, 16, 4}, {12, 24, 4}, {16, 32, 4}, {20, 40, 4}}},
      {"rows padded at the source", {2, 3}, 28, {16, 4}, {12, 4}, 0, 0, {{0, 0, 12}, {16, 12, 12}}},
      {"one dimension, different strides", {5}, 20, {8}, {4}, 3, 4, {{3, 4, 20}}},
      {"outermost extent 0", {0, 3}, 12, {16, 4}, {12, 4}, 0, 0, {}},
      {"offsets carried down", {2, 2}, 0, {8, 1}, {4, 1}, 100, 200, {{100, 200, 4}, {108, 204, 4}}},
      {"equal outer strides still split the outermost dimension",
       {2, 2, 2},
       0,
       {8, 4, 1},
       {8, 2, 1},
       0,
       0,
       {{0, 0, 2}, {4, 2, 2}, {8, 8, 2}, {12, 10, 2}}},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(COrderAlignCopy(c.shape.data(), c.shape.size(), c.size, c.src_stride.data(),
                              c.dst_stride.data(), c.src_offset, c.dst_offset, recorder.Fn()),
              Status::OK);
    EXPECT_EQ(recorder.runs, c.runs);
  }
}

TEST(COrderAlignCopyTest, FailuresOfOneRunAndOfRunsBelowTheTop) {
  auto log = testing::CaptureVerboseLog();
  const Vec shape = {3, 4};
  const Vec src_stride = {8, 1};
  const Vec dst_stride = {4, 1};

  Recorder single;
  single.fail_at = 0;
  single.failure = Status::UNAVAILABLE;
  EXPECT_EQ(
      COrderAlignCopy(shape.data(), 2, 12, src_stride.data(), src_stride.data(), 0, 0, single.Fn()),
      Status::UNAVAILABLE);

  // Unequal outer strides lead to one recursive call per row. A failure inside such a call comes
  // back as INVALID_ARGUMENT, so the callback's ERR_KERNEL doesn't reach the caller, unlike the
  // status of the single run above.
  Recorder split;
  split.fail_at = 1;
  EXPECT_EQ(
      COrderAlignCopy(shape.data(), 2, 12, src_stride.data(), dst_stride.data(), 0, 0, split.Fn()),
      Status::INVALID_ARGUMENT);
  // The first row stays copied; nothing after the failed one is tried.
  EXPECT_EQ(split.runs.size(), 2U);
  // This is the source text of the failed check, so rewording the recursive call in
  // COrderAlignCopy breaks the expectation.
  EXPECT_TRUE(log->Contains(
      "'COrderAlignCopy(&shape[1], dims - 1, size, &src_stride[1], &dst_stride[1], src_offset, "
      "dst_offset, copy_func) == Status::OK' FAILED!"));
}

TEST(CopyElementRunsTest, CopiesOnlyTheElements) {
  struct Case {
    const char* name;
    Vec shape;
    uint64_t element_size;
    Vec src_stride;
    Vec dst_stride;
    std::vector<CopyRun> runs;
  };
  // A dimension joins the run when both strides equal the bytes gathered inside it. For {2, 2, 2}
  // with 1-byte elements, the middle stride 2 matches on both sides and gives 4 bytes; the outer
  // strides are 8 and 4, so two runs remain, at 0/0 and 8/4.
  const std::vector<Case> cases = {
      {"contiguous in both: one run", {2, 3}, 4, {12, 4}, {12, 4}, {{0, 0, 24}}},
      {"view rows", {2, 3}, 4, {24, 4}, {24, 4}, {{0, 0, 12}, {24, 24, 12}}},
      {"rows of a view from a C-order source",
       {2, 3},
       4,
       {12, 4},
       {24, 4},
       {{0, 0, 12}, {12, 24, 12}}},
      {"planes fold until the strides part",
       {2, 2, 2},
       1,
       {8, 2, 1},
       {4, 2, 1},
       {{0, 0, 4}, {8, 4, 4}}},
      {"scalar", {}, 2, {}, {}, {{0, 0, 2}}},
      {"no elements", {2, 0}, 4, {0, 4}, {0, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(CopyElementRuns(c.shape.data(), c.shape.size(), c.element_size, c.src_stride.data(),
                              c.dst_stride.data(), recorder.Fn()),
              Status::OK);
    EXPECT_EQ(recorder.runs, c.runs);
  }
}

template <typename T>
std::vector<T> Iota(size_t n) {
  std::vector<T> values(n);
  std::iota(values.begin(), values.end(), T{1});
  return values;
}

TEST(TransposeH2HTest, WritesTheTransposeOfAMatrix) {
  // 2 x 3 INT32 read column-major, written in C order as its 3 x 2 transpose.
  const std::vector<int32_t> src = {1, 4, 2, 5, 3, 6};
  std::vector<int32_t> dst(6, 0);
  const Vec shape = {2, 3};
  const Vec src_stride = {4, 8};
  const Vec dst_stride = {4, 8};
  ASSERT_EQ(TransposeH2H(shape.data(), 2, src.data(), dst.data(), src_stride.data(),
                         dst_stride.data(), INT32),
            Status::OK);
  EXPECT_EQ(dst, src);

  // Element (1, 0), the 4, sat at byte 4 before and now goes to byte 12, so the rows come out one
  // after the other.
  const Vec c_order = {12, 4};
  ASSERT_EQ(TransposeH2H(shape.data(), 2, src.data(), dst.data(), src_stride.data(), c_order.data(),
                         INT32),
            Status::OK);
  EXPECT_EQ(dst, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(TransposeH2HTest, DimsZeroAndUnknownType) {
  const std::vector<uint16_t> src = {0xabcd, 0x1234};
  std::vector<uint16_t> dst = {0, 0};
  // Without dimensions the shape and strides may be null, and exactly one element is moved.
  ASSERT_EQ(TransposeH2H(nullptr, 0, src.data(), dst.data(), nullptr, nullptr, FLOAT16),
            Status::OK);
  EXPECT_EQ(dst, (std::vector<uint16_t>{0xabcd, 0}));

  auto log = testing::CaptureVerboseLog();
  std::vector<uint16_t> untouched = {7, 7};
  // An unhandled type value is refused before a byte is written, and without a line in the verbose
  // log.
  EXPECT_EQ(TransposeH2H(nullptr, 0, src.data(), untouched.data(), nullptr, nullptr,
                         static_cast<DataType>(8)),
            Status::INVALID_ARGUMENT);
  EXPECT_EQ(untouched, (std::vector<uint16_t>{7, 7}));
  EXPECT_TRUE(log->Lines().empty());
}

// Every type moves its bytes unchanged (no conversion), also when strides
// leave the elements unaligned.
TEST(TransposeH2HTest, EveryTypeMovesItsBytes) {
  const std::vector<std::pair<DataType, int64_t>> types = {
      {INT8, 1},  {UINT8, 1},  {INT16, 2},   {UINT16, 2},
      {INT32, 4}, {UINT32, 4}, {FLOAT16, 2}, {FLOAT32, 4},
  };
  for (const auto& [dtype, width] : types) {
    SCOPED_TRACE(dtype);
    const Vec shape = {3, 2};
    // Source rows of 2 elements padded by one odd byte; destination
    // column-major and shifted by one byte.
    const Vec src_stride = {2 * width + 1, width};
    const Vec dst_stride = {width, 3 * width};
    // For width 4 the rows are 9 bytes apart and the 27 source bytes run from 0x80 to 0x9A without
    // repeating, so an element taken from a wrong place can't compare equal.
    std::vector<uint8_t> src(3 * src_stride[0]);
    std::iota(src.begin(), src.end(), uint8_t{0x80});
    std::vector<uint8_t> dst(1 + 6 * width, 0);
    ASSERT_EQ(TransposeH2H(shape.data(), 2, src.data(), dst.data() + 1, src_stride.data(),
                           dst_stride.data(), dtype),
              Status::OK);
    for (int64_t i = 0; i < 3; ++i) {
      for (int64_t j = 0; j < 2; ++j) {
        EXPECT_EQ(std::memcmp(dst.data() + 1 + i * dst_stride[0] + j * dst_stride[1],
                              src.data() + i * src_stride[0] + j * src_stride[1], width),
                  0);
      }
    }
  }
}

// Wide planes are walked in tiles and blocks; edges that fill neither, both
// orientations and higher ranks must still reach every element exactly once.
TEST(TransposeH2HTest, TiledPlanesAndHigherRanks) {
  struct Case {
    const char* name;
    DataType dtype;
    Vec shape;
    Vec src_stride;
    Vec dst_stride;
  };
  // The third case has no contiguous dimension at the destination. Its elements don't collide:
  // 160i + 164j repeats only when i changes by 41, and i stays below 20.
  const std::vector<Case> cases = {
      {"bytes into column-major, several blocks", INT8, {300, 270}, {270, 1}, {1, 300}},
      {"column-major bytes into rows", UINT8, {270, 300}, {1, 270}, {300, 1}},
      {"floats, both layouts wide", FLOAT32, {20, 30}, {4, 80}, {160, 4 * 20 * 2 + 4}},
      {"planes of a rank-3 tensor swapped",
       FLOAT32,
       {3, 37, 45},
       {37 * 45 * 4, 45 * 4, 4},
       {37 * 45 * 4, 4, 37 * 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t width = static_cast<int64_t>(DataTypeSize(c.dtype));
    // Bytes from the first element to the end of the farthest one, for extents of at least 1: {20,
    // 30} with strides {160, 164} needs 4 + 19 * 160 + 29 * 164 = 7800.
    auto reach = [&](const Vec& stride) {
      int64_t end = width;
      for (size_t d = 0; d < c.shape.size(); ++d) {
        end += (c.shape[d] - 1) * stride[d];
      }
      return static_cast<size_t>(end);
    };
    std::vector<uint8_t> src(reach(c.src_stride));
    for (size_t k = 0; k < src.size(); ++k) {
      // k * 131 alone repeats every 256 bytes; adding k / 251 makes bytes 256 apart differ, such
      // as byte 0, which is 0, and byte 256, which is 1.
      src[k] = static_cast<uint8_t>(k * 131 + k / 251);
    }
    std::vector<uint8_t> dst(reach(c.dst_stride), 0);
    ASSERT_EQ(TransposeH2H(c.shape.data(), c.shape.size(), src.data(), dst.data(),
                           c.src_stride.data(), c.dst_stride.data(), c.dtype),
              Status::OK);
    // Every index, in C order, against a plain walk of both layouts.
    std::vector<int64_t> index(c.shape.size(), 0);
    size_t mismatches = 0;
    // Steps the last dimension first and carries to the left: in {3, 37, 45}, (0, 0, 44) is
    // followed by (0, 1, 0). The walk ends once all dimensions have wrapped. The body runs before
    // a bound is checked, so no extent may be 0.
    for (bool more = true; more;) {
      int64_t from = 0;
      int64_t to = 0;
      for (size_t d = 0; d < index.size(); ++d) {
        from += index[d] * c.src_stride[d];
        to += index[d] * c.dst_stride[d];
      }
      mismatches += std::memcmp(src.data() + from, dst.data() + to, width) != 0;
      more = false;
      for (size_t d = index.size(); d-- > 0;) {
        if (++index[d] < c.shape[d]) {
          more = true;
          break;
        }
        index[d] = 0;
      }
    }
    EXPECT_EQ(mismatches, 0U);
  }
}

TEST(TransposeH2HTest, EmptyExtentsCopyNothing) {
  const std::vector<int32_t> src = {1, 2};
  std::vector<int32_t> dst = {0, 0};
  // The zero stands first, last, alone and in the middle, so testing one fixed dimension wouldn't
  // be enough to catch them all.
  for (const Vec& shape : {Vec{0, 2}, Vec{2, 0}, Vec{0}, Vec{2, 0, 3}}) {
    const Vec stride(shape.size(), 4);
    EXPECT_EQ(TransposeH2H(shape.data(), shape.size(), src.data(), dst.data(), stride.data(),
                           stride.data(), INT32),
              Status::OK);
  }
  EXPECT_EQ(dst, (std::vector<int32_t>{0, 0}));
}

}  // namespace
}  // namespace vorn
