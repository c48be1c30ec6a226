/*
 * Checks small helpers for strides, index sorting, block walks, vector copies, strings, version
 * text and quantisation tables. Table-driven tests hold inputs beside expected results and print
 * the input on a mismatch. Tests of refused input start a log capture before the call, then check
 * both the result and the logged text. Flatbuffer inputs are built in memory, so their builder
 * must outlive whatever is read from them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_version.h"
#include "vorn_model_generated.h"
#include "vorn_utils.h"

namespace vorn {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

struct StrideCase {
  I64_VEC shape;
  uint64_t element_size;
  I64_VEC expected;
};

// A stride is the element size times the extents to its right: {2, 3, 4} at 4 bytes gives 4, then
// 4 * 4 = 16, then 3 * 16 = 48. An extent of 0 zeroes only the strides to its left.
TEST(ContiguousByteStridesTest, RowMajorByteStrides) {
  const std::vector<StrideCase> cases = {
      {{2, 3, 4}, 4, {48, 16, 4}}, {{2, 3, 4}, 1, {12, 4, 1}},      {{7}, 2, {2}}, {{}, 4, {}},
      {{5, 0, 3}, 2, {0, 6, 2}},   {{1, 1, 1, 1}, 8, {8, 8, 8, 8}},
  };
  for (const StrideCase& c : cases) {
    EXPECT_EQ(ContiguousByteStrides(c.shape, c.element_size), c.expected)
        << VectorToString(c.shape) << " x " << c.element_size;
  }
}

struct RankCase {
  I64_VEC shape;
  I64_VEC rank;
  uint64_t element_size;
  I64_VEC expected;
};

// Strides grow from the lowest rank to the highest. With ranks {2, 0, 1}, dimension 1 gets 1,
// dimension 2 gets 3 and dimension 0 gets 3 * 4 = 12. Only the order of ranks counts, so a lone
// dimension may have rank 7.
TEST(GenContiguousStrideByRankTest, SmallestRankIsInnermost) {
  const std::vector<RankCase> cases = {
      {{2, 3, 4}, {2, 0, 1}, 1, {12, 1, 3}},
      {{2, 3, 4}, {2, 1, 0}, 4, {48, 16, 4}},
      {{2, 3, 4}, {0, 1, 2}, 2, {2, 4, 12}},
      {{5}, {7}, 8, {8}},
      {{}, {}, 4, {}},
  };
  for (const RankCase& c : cases) {
    EXPECT_EQ(utils::GenContiguousStrideByRank(c.shape, c.rank, c.element_size), c.expected)
        << VectorToString(c.shape) << " ranks " << VectorToString(c.rank);
  }
}

TEST(GenContiguousStrideByRankTest, RankOfOtherLengthGivesNothing) {
  auto capture = testing::CaptureLog();
  // An empty shape also gives an empty result, so the log line is what tells a refusal apart.
  EXPECT_TRUE(utils::GenContiguousStrideByRank({2, 3, 4}, {0, 1}, 1).empty());
  EXPECT_TRUE(
      capture->Contains("'rank.size() == n' FAILED! [Status: 0] Shape not equal with rank"));
}

struct ArgSortCase {
  I64_VEC values;
  uint64_t k;
  I64_VEC expected;
};

// For n values, the first k results count down from n + k - 1 to n; the rest are the indices that
// sort the values ascending. {30, 10, 20} with k = 2 gives 4, 3, then 1, 2, 0. Equal values keep
// their index order.
TEST(ArgSortRankTest, LeadingEntriesThenStableArgsort) {
  const std::vector<ArgSortCase> cases = {
      {{30, 10, 20}, 2, {4, 3, 1, 2, 0}},   {{5, 5}, 0, {0, 1}}, {{}, 3, {2, 1, 0}}, {{}, 0, {}},
      {{3, -1, 3, -1}, 1, {4, 1, 3, 0, 2}},
  };
  for (const ArgSortCase& c : cases) {
    EXPECT_EQ(utils::ArgSortRank(c.values, c.k), c.expected)
        << VectorToString(c.values) << " k " << c.k;
  }
}

// Collects the visited coordinates; fails at the visit numbered `fail_at`.
struct Visitor {
  std::vector<I64_VEC>* visits;
  std::optional<size_t> fail_at;
  bool operator()(const I64_VEC& coord) const {
    visits->push_back(coord);
    // The coordinate is recorded first, so the failing visit is listed too. fail_at counts from 0:
    // with 2, the third visit makes the size 3 and returns false.
    return !fail_at || visits->size() != *fail_at + 1;
  }
};

struct SubDimsCase {
  I64_VEC shape;
  I64_VEC steps;
  std::vector<I64_VEC> expected;
};

// Block starts run 0, step, 2 * step while below the extent, and the last block may be partial, as
// start 4 of extent 5 with step 2. An extent of 0 or less means no visit but still success, while
// an empty shape gets one visit with an empty coordinate.
TEST(ForSubDimsTest, VisitsBlockStartsLastDimensionFastest) {
  const std::vector<SubDimsCase> cases = {
      {{4, 6}, {2, 4}, {{0, 0}, {0, 4}, {2, 0}, {2, 4}}},
      {{5, 3}, {2, 2}, {{0, 0}, {0, 2}, {2, 0}, {2, 2}, {4, 0}, {4, 2}}},
      {{3, 1, 2}, {3, 5, 1}, {{0, 0, 0}, {0, 0, 1}}},
      {{2}, {1}, {{0}, {1}}},
      {{3, 0}, {1, 1}, {}},
      {{0, 3}, {1, 1}, {}},
      {{-2}, {1}, {}},
      {{}, {}, {{}}},
      // Steps close to the extent's limit must not overflow the counter.
      {{kMax64}, {kMax64 - 1}, {{0}, {kMax64 - 1}}},
      {{kMax64}, {kMax64}, {{0}}},
  };
  for (const SubDimsCase& c : cases) {
    std::vector<I64_VEC> visits;
    EXPECT_TRUE(stl::ForSubDims(c.shape, c.steps, Visitor{&visits, std::nullopt}))
        << VectorToString(c.shape);
    EXPECT_EQ(visits, c.expected) << VectorToString(c.shape) << " / " << VectorToString(c.steps);
  }
}

TEST(ForSubDimsTest, FailingVisitorStopsTheWalkWithOneLinePerLevel) {
  auto capture = testing::CaptureLog();
  std::vector<I64_VEC> visits;
  EXPECT_FALSE(stl::ForSubDims(I64_VEC{4, 6}, I64_VEC{2, 4}, Visitor{&visits, 0}));
  EXPECT_EQ(visits, (std::vector<I64_VEC>{{0, 0}}));
  const auto messages = capture->Messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& message : messages) {
    EXPECT_NE(message.find("'ForSubDims<T>(shape, steps, coord, dim + 1, func)' FAILED!"),
              std::string::npos)
        << message;
  }
}

TEST(ForSubDimsTest, FailureLaterInTheWalkStopsThere) {
  auto capture = testing::CaptureLog();
  std::vector<I64_VEC> visits;
  EXPECT_FALSE(stl::ForSubDims(I64_VEC{5, 3}, I64_VEC{2, 2}, Visitor{&visits, 2}));
  EXPECT_EQ(visits, (std::vector<I64_VEC>{{0, 0}, {0, 2}, {2, 0}}));
  // Two dimensions give two lines: the count follows the nesting depth, not the visits made before
  // the failure.
  EXPECT_EQ(capture->Messages().size(), 2u);
}

// Steps must match the shape in length and be above 0, even for an extent of 0 where nothing would
// be walked. A refusal logs one line whatever the depth.
TEST(ForSubDimsTest, InvalidStepsAreRefusedWithoutVisiting) {
  const std::vector<std::pair<I64_VEC, I64_VEC>> cases = {
      {{4, 6}, {2, 0}}, {{4, 6}, {-1, 2}}, {{4}, {}}, {{4}, {1, 1}}, {{0}, {0}},
  };
  auto capture = testing::CaptureLog();
  for (const auto& [shape, steps] : cases) {
    capture->Clear();
    std::vector<I64_VEC> visits;
    EXPECT_FALSE(stl::ForSubDims(shape, steps, Visitor{&visits, std::nullopt}));
    EXPECT_TRUE(visits.empty());
    EXPECT_EQ(capture->Messages().size(), 1u) << VectorToString(steps);
  }
}

// Elements past the source's length stay: copying 7, 8, 9 over five elements leaves 4, 5 at the
// end. A null source pointer counts as success with nothing to copy.
TEST(IterableCopyTest, GrowsButNeverShrinks) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(fbb.CreateVector(std::vector<int64_t>{7, 8, 9}));
  const auto* source = flatbuffers::GetRoot<flatbuffers::Vector<int64_t>>(fbb.GetBufferPointer());

  I64_VEC shorter = {1};
  EXPECT_TRUE(stl::IterableCopy(*source, shorter));
  EXPECT_EQ(shorter, (I64_VEC{7, 8, 9}));

  I64_VEC longer = {1, 2, 3, 4, 5};
  EXPECT_TRUE(stl::IterableCopy(source, longer));
  EXPECT_EQ(longer, (I64_VEC{7, 8, 9, 4, 5}));

  I64_VEC kept = {1, 2};
  EXPECT_TRUE(stl::IterableCopy(static_cast<const flatbuffers::Vector<int64_t>*>(nullptr), kept));
  EXPECT_EQ(kept, (I64_VEC{1, 2}));
}

TEST(VectorHelpersTest, ConcatVector) {
  EXPECT_EQ(utils::ConcatVector({1, 2}, {3}), (I64_VEC{1, 2, 3}));
  EXPECT_EQ(utils::ConcatVector({}, {}), I64_VEC{});
  EXPECT_EQ(utils::ConcatVector({}, {4}), I64_VEC{4});
}

TEST(VectorHelpersTest, IsAllPositive) {
  EXPECT_TRUE(utils::IsAllPositive({3, 1}));
  EXPECT_TRUE(utils::IsAllPositive({}));
  EXPECT_FALSE(utils::IsAllPositive({3, 0}));
  EXPECT_FALSE(utils::IsAllPositive({-1}));
  EXPECT_FALSE(utils::IsAllPositive({std::numeric_limits<int64_t>::min(), 2}));
}

struct SuffixCase {
  std::string text;
  std::string suffix;
  bool ends_with;
  std::string removed;
};

TEST(StringHelpersTest, EndsWithAndRemoveSuffix) {
  const std::vector<SuffixCase> cases = {
      {"abc_y", "_y", true, "abc"}, {"abc", "abcd", false, "abc"},   {"abc", "", true, "abc"},
      {"abc", "abc", true, ""},     {"abc_uv", "_y", false, "abc_"}, {"", "", true, ""},
  };
  for (const SuffixCase& c : cases) {
    EXPECT_EQ(utils::EndsWith(c.text, c.suffix), c.ends_with) << c.text << " / " << c.suffix;
    EXPECT_EQ(utils::RemoveSuffix(c.text, c.suffix), c.removed) << c.text << " / " << c.suffix;
  }
}

// Whether `text` has the form of `pattern`, where '#' stands for a digit and
// '?' for a digit or a blank.
bool HasForm(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool matches = pattern[i] == '#'   ? digit
                         : pattern[i] == '?' ? digit || text[i] == ' '
                                             : text[i] == pattern[i];
    if (!matches) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  // Starting with one line makes n newlines give n + 1 lines, so empty text yields one empty line
  // and a trailing newline adds another.
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

TEST(VersionTest, VersionStringHasThreeLines) {
  const std::vector<std::string> lines = SplitLines(GetVersionString());
  ASSERT_EQ(lines.size(), 3u) << GetVersionString();
  EXPECT_TRUE(HasForm(lines[0], "v#.#.#")) << lines[0];
  EXPECT_EQ(lines[1], "- Git Commit: clean");
  EXPECT_TRUE(HasForm(lines[2], "- Build Time: ####-##-## ##:##:##")) << lines[2];
  EXPECT_EQ(GetVersionString(), GetVersionString());
}

TEST(VersionTest, GetVersionAppendsTheBuildDate) {
  const std::string& version = GetVersion();
  EXPECT_EQ(&version, &GetVersion());
  const std::string prefix = std::string(GetVersionString()) + " ";
  // Must hold before the cut below, as substr throws when the prefix is longer than the text.
  ASSERT_EQ(version.compare(0, prefix.size(), prefix), 0) << version;
  // "Mar 12 2026", a day below 10 padded with a blank.
  const std::string date = version.substr(prefix.size());
  EXPECT_TRUE(HasForm(date.substr(3), " ?# ####")) << date;
  const size_t month = std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(0, 3));
  // A month name starts at a multiple of 3, "Mar" at 6, so a straddling match such as "anF" at 1
  // is refused. npos needs its own test because a 64-bit npos is itself divisible by 3.
  EXPECT_TRUE(month != std::string::npos && month % 3 == 0) << date;
}

// A finished quantisation table; an absent vector is null.
class QuantTableBuilder {
 public:
  // A null argument leaves its field out of the table, while an empty vector is stored with size
  // 0. The reference points into fbb_, so it is valid only while this builder lives.
  const binary::QuantInfo& Build(const std::vector<float>* scale,
                                 const std::vector<float>* zero_point,
                                 const std::vector<int64_t>* block_shape) {
    fbb_.Finish(binary::CreateQuantInfoDirect(fbb_, "q", scale, zero_point, block_shape));
    return *flatbuffers::GetRoot<binary::QuantInfo>(fbb_.GetBufferPointer());
  }

 private:
  flatbuffers::FlatBufferBuilder fbb_;
};

TEST(QuantInfoConvertTest, CopiesAllThreeVectors) {
  const std::vector<float> scale = {0.5f, 0.25f};
  const std::vector<float> zero_point = {1.0f, -2.0f};
  const std::vector<int64_t> block_shape = {1, 32};
  QuantTableBuilder builder;
  QuantInfo to;
  EXPECT_TRUE(QuantInfoConvert(builder.Build(&scale, &zero_point, &block_shape), to));
  EXPECT_EQ(to.scales, scale);
  EXPECT_EQ(to.zero_points, zero_point);
  EXPECT_EQ(to.block_shape, block_shape);
}

TEST(QuantInfoConvertTest, AbsentOptionalVectorsChangeNothing) {
  const std::vector<float> scale = {2.0f};
  QuantTableBuilder builder;
  QuantInfo to;
  to.zero_points = {9.0f, 9.0f};
  to.scales = {7.0f, 7.0f, 7.0f};
  EXPECT_EQ(QuantInfoConvertToStatus(builder.Build(&scale, nullptr, nullptr), to), OK);
  // The single scale overwrites only the first of three old entries, so a reused target keeps its
  // tail.
  EXPECT_EQ(to.scales, (std::vector<float>{2.0f, 7.0f, 7.0f}));
  EXPECT_EQ(to.zero_points, (std::vector<float>{9.0f, 9.0f}));
  EXPECT_TRUE(to.block_shape.empty());
}

TEST(QuantInfoConvertTest, MissingOrEmptyScaleIsRefusedAndLeavesTargetAlone) {
  const std::vector<float> empty;
  const std::vector<float> zero_point = {1.0f};
  auto capture = testing::CaptureLog();
  // The cast gives both entries one type; a bare nullptr beside &empty would not deduce.
  for (const std::vector<float>* scale :
       {static_cast<const std::vector<float>*>(nullptr), &empty}) {
    capture->Clear();
    QuantTableBuilder builder;
    QuantInfo to;
    to.zero_points = {3.0f};
    EXPECT_EQ(QuantInfoConvertToStatus(builder.Build(scale, &zero_point, nullptr), to),
              ERR_UNDEFINED);
    // The table does hold a zero point, so the old value shows that the scale is checked before
    // anything is copied.
    EXPECT_EQ(to.zero_points, std::vector<float>{3.0f});
    EXPECT_TRUE(to.scales.empty());
    EXPECT_TRUE(capture->Contains("'from.scale()->size() > 0' FAILED!"));
  }
}

}  // namespace
}  // namespace vorn
