// The element renderings the two readers share, called on tables built
// with the writer's table writers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "model_info_testing.h"
#include "vorn_json_reader.h"
#include "vorn_tools/table_writers.h"

namespace vorn::binary {
namespace {

using testing::Int;
using testing::Ints;
using testing::Member;
using testing::Str;
using tools::QuantInfoPlan;
using tools::TensorPlan;

// One table of the writer as the root of its own buffer.
class TableBuffer {
 public:
  // `write` is one of the writer's table functions: it takes the builder and the plan and returns
  // the offset that Finish makes the root.
  template <typename Write, typename Plan>
  TableBuffer(Write write, const Plan& plan) {
    // FlatBuffers otherwise leaves out a scalar equal to its schema default, and a field the plan
    // sets to that value would look like an absent one.
    fbb_.ForceDefaults(true);
    fbb_.Finish(write(fbb_, plan));
  }
  // T must be the table type that `write` produced, as GetRoot does no check. The reference points
  // into the builder's memory and is valid only while this object lives.
  template <typename T>
  const T& Root() const {
    return *flatbuffers::GetRoot<T>(fbb_.GetBufferPointer());
  }

 private:
  flatbuffers::FlatBufferBuilder fbb_;
};

picojson::value RenderTensor(const TensorPlan& plan) {
  const TableBuffer buffer(tools::WriteTensorInfo, plan);
  // The JSON value owns its strings and arrays, so it may outlive the buffer.
  return BinaryJsonReader::TensorInfoToJson(buffer.Root<TensorInfo>());
}

// A vector of quant infos, as the model's or a DevQuant's field holds it.
picojson::value RenderQuantInfos(const std::vector<QuantInfoPlan>& plans) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.ForceDefaults(true);
  // The root here is a vector and not a table. That works because GetRoot only follows the offset
  // at the start of the buffer, provided it is read back as the same vector type.
  fbb.Finish(tools::WriteQuantInfos(fbb, plans));
  return BinaryJsonReader::QuantInfosToJson(
      flatbuffers::GetRoot<TableVector<QuantInfo>>(fbb.GetBufferPointer()));
}

// The class is a raw number so that cases can hold values for which the enum has no name.
struct DataTypeCase {
  uint8_t type_class;
  uint8_t bits;
  const char* text;
};

class DataTypeTest : public ::testing::TestWithParam<DataTypeCase> {};

TEST_P(DataTypeTest, ClassNameAndBits) {
  // field_2 carries nothing the text shows.
  const DataType dtype(static_cast<DataTypeClass>(GetParam().type_class), GetParam().bits, 0xFFFF);
  EXPECT_EQ(Str(BinaryJsonReader::DataTypeToJson(dtype)), GetParam().text);
}

// The expected text is the class name followed directly by the bits, so class 2 with 16 gives
// "FLOAT16". The bits are not checked for sense, as 0 and 255 show, and a class without a name
// leaves the bits alone.
INSTANTIATE_TEST_SUITE_P(
    Classes, DataTypeTest,
    ::testing::Values(DataTypeCase{2, 16, "FLOAT16"}, DataTypeCase{1, 8, "UINT8"},
                      DataTypeCase{0, 32, "INT32"}, DataTypeCase{3, 16, "BFLOAT16"},
                      DataTypeCase{4, 64, "OBJECT64"}, DataTypeCase{5, 128, "COMPLEX128"},
                      DataTypeCase{10, 8, "STRING8"}, DataTypeCase{2, 0, "FLOAT0"},
                      DataTypeCase{2, 255, "FLOAT255"},
                      // Unnamed places inside the table and values past it.
                      DataTypeCase{6, 8, "8"}, DataTypeCase{7, 8, "8"}, DataTypeCase{9, 16, "16"},
                      DataTypeCase{11, 4, "4"}, DataTypeCase{200, 32, "32"}));

TEST(DataFormatTest, NamesAndValuesWithoutOne) {
  // Only 0 to 5 have names. The neighbours 6 and -1 and both ends of the int32 range must give an
  // empty string and not an index outside the names.
  const std::vector<std::pair<int32_t, const char*>> cases = {
      {0, "FMT_YUV420SP"},
      {1, "FMT_YUV422SP"},
      {2, "FMT_YUV444SP"},
      {3, "FMT_NHWC"},
      {4, "FMT_NCHW"},
      {5, "FMT_ND"},
      {6, ""},
      {-1, ""},
      {std::numeric_limits<int32_t>::min(), ""},
      {std::numeric_limits<int32_t>::max(), ""}};
  for (const auto& [format, text] : cases) {
    EXPECT_EQ(Str(BinaryJsonReader::DataFormatToJson(format)), text) << format;
  }
}

TEST(TensorInfoTest, AllRenderedFields) {
  TensorPlan plan = TensorPlan::Nd("image", tools::dtype::kUInt8, {1, 3, 4, 4})
                        .Format(DataFormat_FMT_NCHW)
                        .Strides({48, 16, 4, 1})
                        .BlockLayout({0, 1, 2, -3});
  const picojson::value tensor = RenderTensor(plan);
  // The count makes the checks below complete: a seventh member would fail here even though no
  // line reads it.
  EXPECT_EQ(tensor.get<picojson::object>().size(), 6u) << tensor.serialize();
  EXPECT_EQ(Str(Member(tensor, "name")), "image");
  EXPECT_EQ(Str(Member(tensor, "dtype")), "UINT8");
  EXPECT_EQ(Str(Member(tensor, "format")), "FMT_NCHW");
  EXPECT_EQ(Ints(Member(tensor, "shape")), (std::vector<int64_t>{1, 3, 4, 4}));
  EXPECT_EQ(Ints(Member(tensor, "stride")), (std::vector<int64_t>{48, 16, 4, 1}));
  // The negative entry shows that the layout keeps its sign.
  EXPECT_EQ(Ints(Member(tensor, "block_layout")), (std::vector<int64_t>{0, 1, 2, -3}));
}

TEST(TensorInfoTest, ExtremeDimensionsKeepEveryBit) {
  TensorPlan plan = TensorPlan::Nd("big", tools::dtype::kInt8, {});
  // Neither limit's neighbourhood fits a double exactly: the maximum, 2^63 - 1, would round to
  // 2^63. The comparison passes only if dimensions stay 64-bit integers all the way.
  plan.shape =
      tools::Dims{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -1, 0};
  EXPECT_EQ(Ints(Member(RenderTensor(plan), "shape")), *plan.shape);
}

// Absent fields: the documented renderings where the schema gives a default,
// empty arrays for vectors and null for the data type, which has none.
TEST(TensorInfoTest, AbsentFields) {
  const picojson::value tensor = RenderTensor(TensorPlan{});
  EXPECT_EQ(Str(Member(tensor, "name")), "");
  EXPECT_TRUE(Member(tensor, "dtype").is<picojson::null>());
  EXPECT_EQ(Str(Member(tensor, "format")), "FMT_ND");
  // Comparing the serialized text tells an empty array from a null.
  EXPECT_EQ(Member(tensor, "shape").serialize(), "[]");
  EXPECT_EQ(Member(tensor, "stride").serialize(), "[]");
  EXPECT_EQ(Member(tensor, "block_layout").serialize(), "[]");
}

TEST(TensorInfoTest, AbsentTableRendersItsDefaults) {
  // A null pointer must yield a table that reads like one written with no fields, so both
  // renderings are compared as text.
  const picojson::value absent =
      BinaryJsonReader::TensorInfoToJson(OrDefaults<TensorInfo>(nullptr));
  EXPECT_EQ(absent.serialize(), RenderTensor(TensorPlan{}).serialize());
  const ModelConfig& config = OrDefaults<ModelConfig>(nullptr);
  // These are the same 4 and 1 that the description of a model without a config shows as tile_num
  // and batch_num.
  EXPECT_EQ(config.tile_num(), 4);
  EXPECT_EQ(config.batch_num(), 1);
  EXPECT_TRUE(config.for_benchmark());
  EXPECT_EQ(OrDefaults<ModelHeader>(nullptr).magic(), HeaderConst_MAGIC);
}

TEST(QuantInfoTest, MembersAndNumberText) {
  QuantInfoPlan plan;
  plan.name = "x";
  plan.scale = std::vector<float>{3.0f, 0.5f, 0.1f};
  plan.zero_point = std::vector<float>{-128.0f};
  plan.block_shape = tools::Dims{1, 32, -1};
  plan.min = -1.5f;
  plan.max = 1e-3f;
  // Kept in a variable because `x` below refers into it.
  const picojson::value infos = RenderQuantInfos({plan});
  const picojson::value& x = Member(infos, "x");
  // Floats are widened to double before printing, so 0.1f shows the digits of its nearest float
  // value, while the whole number 3.0f prints without a fraction.
  EXPECT_EQ(Member(x, "scale").serialize(), "[3,0.5,0.10000000149011612]");
  EXPECT_EQ(Member(x, "zero_point").serialize(), "[-128]");
  EXPECT_EQ(Ints(Member(x, "block_shape")), (std::vector<int64_t>{1, 32, -1}));
  EXPECT_EQ(Member(x, "min").serialize(), "-1.5");
  EXPECT_EQ(Member(x, "max").serialize(), "0.0010000000474974513");
}

TEST(QuantInfoTest, LaterOfOneNameWinsAndAbsentFieldsGiveEmptyValues) {
  QuantInfoPlan unnamed;
  const picojson::value infos = RenderQuantInfos(
      {QuantInfoPlan::PerTensor("a", 1.0f, 0), QuantInfoPlan::PerTensor("b", 2.0f, 0),
       QuantInfoPlan::PerTensor("a", 4.0f, 5.0f), unnamed});
  // Four infos give three members: the two named "a" share one, "b" has its own, and the unnamed
  // one is filed under the empty string.
  ASSERT_EQ(infos.get<picojson::object>().size(), 3u) << infos.serialize();
  EXPECT_EQ(Member(Member(infos, "a"), "scale").serialize(), "[4]");
  EXPECT_EQ(Member(Member(infos, "a"), "zero_point").serialize(), "[5]");
  EXPECT_EQ(Member(infos, "").serialize(),
            R"({"block_shape":[],"max":0,"min":0,"scale":[],"zero_point":[]})");
  // A missing vector renders as an empty object, not as null.
  EXPECT_EQ(BinaryJsonReader::QuantInfosToJson(nullptr).serialize(), "{}");
}

// picojson stores finite numbers only; the exception is the caller's to see.
TEST(QuantInfoTest, NonFiniteValueThrowsOverflowError) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each copy starts out finite and has one field changed, so a throw can be traced to that field.
  std::vector<QuantInfoPlan> cases(5, QuantInfoPlan::PerTensor("q", 1.0f, 0));
  // The infinity stands second, so a check of the first element alone would miss it.
  cases[0].scale = std::vector<float>{1.0f, inf};
  cases[1].zero_point = std::vector<float>{nan};
  cases[2].min = -inf;
  cases[3].max = nan;
  // The largest float is still finite as a double, so this case marks the limit that must not
  // throw.
  cases[4].scale = std::vector<float>{std::numeric_limits<float>::max()};
  // Stops before the last case, which is expected to render and is checked after the loop.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_THROW(RenderQuantInfos({cases[i]}), std::overflow_error) << i;
  }
  EXPECT_EQ(Member(Member(RenderQuantInfos({cases[4]}), "q"), "scale").serialize(),
            "[3.4028234663852886e+38]");
}

}  // namespace
}  // namespace vorn::binary
