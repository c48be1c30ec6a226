// Descriptions of single-device models: the info object, the tensor and
// quantisation members and the memory figures.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_info_testing.h"
#include "vorn_json_reader.h"
#include "vorn_model_info.h"
#include "vorn_raw_data.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::binary {
namespace {

using testing::Describe;
using testing::Element;
using testing::Int;
using testing::Ints;
using testing::Member;
using testing::Str;
using tools::KernelPlan;
using tools::KeyValuePlan;
using tools::ModelConfigPlan;
using tools::ModelPlan;
using tools::QuantInfoPlan;
using tools::TensorPlan;
using tools::WeightPlan;
using tools::WeightSectionPlan;
namespace dtype = tools::dtype;

// Builds a fresh image from the plan on each call, so a test can change the plan and ask again.
// The member comes back by value and does not depend on the lifetime of the full description.
picojson::value Info(const ModelPlan& plan) {
  return Member(Describe(testing::BuildModelBytes(plan)), "info");
}

picojson::value MemUsage(const ModelPlan& plan) {
  return Member(Describe(testing::BuildModelBytes(plan)), "mem_usage");
}

// A weight whose payload is `size` equal bytes. The memory figures depend on the length and not on
// the content, so the fill value is arbitrary.
WeightPlan Bytes(const std::string& name, size_t size) {
  return WeightPlan::Of(name, std::vector<uint8_t>(size, 0x5A));
}

// The config values all differ from one another, so two swapped members would show. The negative
// core_num checks that the sign survives.
TEST(YmxInfoTest, FixedMembersFromHeaderAndConfig) {
  ModelPlan plan = ModelPlan::Basic("net");
  ModelConfigPlan config;
  config.args_num = 7;
  config.core_num = -2;
  config.tile_num = 6;
  config.batch_num = 3;
  config.pack_inout = true;
  plan.model_config = config;
  const picojson::value info = Info(plan);
  // Seven is exactly the number of members checked below. An extra member fails here, and the
  // serialised object in the message shows which one it is.
  EXPECT_EQ(info.get<picojson::object>().size(), 7u) << info.serialize();
  EXPECT_EQ(Str(Member(info, "name")), "net");
  // The version is not set in this test: it comes from the header that Basic puts into the plan.
  EXPECT_EQ(Int(Member(info, "version")), 20260120);
  EXPECT_EQ(Int(Member(info, "args_num")), 7);
  EXPECT_EQ(Int(Member(info, "core_num")), -2);
  EXPECT_EQ(Int(Member(info, "tile_num")), 6);
  EXPECT_EQ(Int(Member(info, "batch_num")), 3);
  // The flag is written as a JSON string. The quotes are part of the expected text, since a JSON
  // boolean would serialise as a bare true.
  EXPECT_EQ(Member(info, "pack_inout").serialize(), "\"true\"");
}

// Two defaults are not zero, batch_num 1 and tile_num 4, so a reader that filled absent fields
// with zeros would fail. picojson keeps object members sorted by key, which makes comparing the
// whole text stable.
TEST(YmxInfoTest, AbsentConfigFieldsGiveSchemaDefaults) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.model_config = ModelConfigPlan{};
  const std::string with_empty_config = Info(plan).serialize();
  EXPECT_EQ(with_empty_config,
            R"({"args_num":0,"batch_num":1,"core_num":0,"name":"net","pack_inout":"false",)"
            R"("tile_num":4,"version":20260120})");
  // No configuration table at all reads the same defaults.
  plan.model_config.reset();
  EXPECT_EQ(Info(plan).serialize(), with_empty_config);
}

// The version is unsigned in the header but is reported as a signed 64-bit number, so values from
// 2^63 upwards come out negative. An absent header gives 0 and an absent name gives the empty
// string.
TEST(YmxInfoTest, AbsentHeaderAndNameAndVersionAboveInt64) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.header.reset();
  plan.name.reset();
  picojson::value info = Info(plan);
  EXPECT_EQ(Int(Member(info, "version")), 0);
  EXPECT_EQ(Str(Member(info, "name")), "");

  // 0xFFFFFFFFFFFFFFFE is 2^64 - 2, which reads as -2 in two's complement. The other header field
  // stays absent, which does not stop the version from being read.
  plan.header = tools::HeaderPlan{std::nullopt, 0xFFFFFFFFFFFFFFFEULL};
  info = Info(plan);
  EXPECT_EQ(Int(Member(info, "version")), -2);
}

// Metadata entries land in the same object as the fixed members and are applied over them, so an
// entry called "name" or "tile_num" replaces the figure from the model. Entries that do not hold
// readable text still create their key, with "null" as the value.
TEST(YmxInfoTest, MetadataMembers) {
  ModelPlan plan = ModelPlan::Basic("net");
  KeyValuePlan untyped;
  untyped.key = "untyped";
  KeyValuePlan odd_tag = KeyValuePlan::Text("odd_tag", "hidden");
  // The text stays in the entry while its type tag says something else. The reader goes by the
  // tag, so "hidden" must not appear.
  odd_tag.value_type = 7;
  // A value without a key has nowhere to go. The member count at the end of the test shows that it
  // adds nothing, not even a member with an empty key.
  KeyValuePlan no_key;
  no_key.value = std::string("lost");
  plan.metadata = std::vector<KeyValuePlan>{KeyValuePlan::Text("target", "ra5"),
                                            KeyValuePlan::Text("name", "renamed"),
                                            KeyValuePlan::Bytes("blob", {1, 2, 3}),
                                            KeyValuePlan::Text("tile_num", "many"),
                                            KeyValuePlan::Text("target", "rb6"),
                                            untyped,
                                            odd_tag,
                                            no_key,
                                            KeyValuePlan::Text("empty", "")};
  const picojson::value info = Info(plan);
  EXPECT_EQ(Str(Member(info, "target")), "rb6");  // the last of one key
  EXPECT_EQ(Str(Member(info, "name")), "renamed");
  EXPECT_EQ(Str(Member(info, "tile_num")), "many");
  EXPECT_EQ(Str(Member(info, "blob")), "null");
  EXPECT_EQ(Str(Member(info, "untyped")), "null");
  EXPECT_EQ(Str(Member(info, "odd_tag")), "null");
  EXPECT_EQ(Str(Member(info, "empty")), "");
  // Nine entries add five members: target, blob, untyped, odd_tag and empty. The second target,
  // name and tile_num overwrite existing members, and the entry without a key is dropped.
  EXPECT_EQ(info.get<picojson::object>().size(), 7u + 5u) << info.serialize();
}

// The inputs are named "b" then "a" so that sorting by name would be noticed: tensors form an
// array in model order. Quant infos form an object keyed by tensor name instead.
TEST(YmxTensorsTest, InputsOutputsInOrderAndQuantInfos) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.Inputs({TensorPlan::Nd("b", dtype::kFloat16, {2, 3}), TensorPlan::Nd("a", dtype::kInt8, {})})
      .Output(TensorPlan::Nd("y", dtype::kUInt32, {5}).Strides({4}))
      .Quant(QuantInfoPlan::PerTensor("b", 0.25f, 0))
      .Quant(QuantInfoPlan::PerTensor("y", 2.0f, 1.0f));
  const picojson::value described = Describe(testing::BuildModelBytes(plan));
  const picojson::value& inputs = Member(described, "input");
  ASSERT_EQ(inputs.get<picojson::array>().size(), 2u);
  EXPECT_EQ(Str(Member(Element(inputs, 0), "name")), "b");
  EXPECT_EQ(Str(Member(Element(inputs, 0), "dtype")), "FLOAT16");
  EXPECT_EQ(Ints(Member(Element(inputs, 0), "shape")), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Str(Member(Element(inputs, 1), "name")), "a");
  // A tensor without dimensions still has a shape member, an empty array.
  EXPECT_EQ(Member(Element(inputs, 1), "shape").serialize(), "[]");
  const picojson::value& outputs = Member(described, "output");
  ASSERT_EQ(outputs.get<picojson::array>().size(), 1u);
  EXPECT_EQ(Str(Member(Element(outputs, 0), "dtype")), "UINT32");
  EXPECT_EQ(Ints(Member(Element(outputs, 0), "stride")), (std::vector<int64_t>{4}));
  const picojson::value& quant = Member(described, "quant_info");
  // Per-tensor values are reported as arrays of one element. 0.25 is exact in binary, so widening
  // the float to a double adds no stray digits to the text.
  EXPECT_EQ(Member(Member(quant, "b"), "scale").serialize(), "[0.25]");
  // picojson prints whole numbers without a fraction, hence [1] for 1.0f.
  EXPECT_EQ(Member(Member(quant, "y"), "zero_point").serialize(), "[1]");
}

// picojson refuses to build a number from infinity or NaN and throws std::overflow_error. The test
// pins that the loader lets this exception through. The bytes are built beforehand, so a throw
// from the builder could not satisfy the check.
TEST(YmxTensorsTest, NonFiniteQuantValueReachesTheCaller) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.Quant(QuantInfoPlan::PerTensor("x", std::numeric_limits<float>::infinity(), 0));
  const std::vector<uint8_t> bytes = testing::BuildModelBytes(plan);
  EXPECT_THROW(LoadModelInfoFromMem(bytes.data(), bytes.size()), std::overflow_error);
}

// Workspace sizes are rounded up to multiples of 64 both in their list and in the total. Input and
// output sizes are listed as they are, 100, 1 and 128, but enter the total rounded, as 128, 64 and
// 128.
TEST(YmxMemUsageTest, RoundsWorkspacesAndCountsInOutUnrounded) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.Workspace(100).Workspace(0).Workspace(64).Workspace(65);
  plan.Input(TensorPlan::Nd("x", dtype::kInt8, {100}))
      .Output(TensorPlan::Nd("y", dtype::kInt8, {1}))
      .Output(TensorPlan::Nd("z", dtype::kInt8, {128}));
  const picojson::value usage = MemUsage(plan);
  EXPECT_EQ(Ints(Member(usage, "workspace")), (std::vector<int64_t>{128, 0, 64, 128}));
  EXPECT_EQ(Ints(Member(usage, "inout")), (std::vector<int64_t>{100, 1, 128}));
  EXPECT_EQ(Int(Member(usage, "weights")), 0);
  EXPECT_EQ(Int(Member(usage, "kernel")), 0);
  // Workspaces give 128 + 0 + 64 + 128 = 320 and the tensors 128 + 64 + 128 = 320, so the total is
  // 640. Adding the unrounded tensor sizes would give 549.
  EXPECT_EQ(Int(Member(usage, "total")), 128 + 64 + 128 + 128 + 64 + 128);
}

// Each weight and each kernel is rounded to 64 on its own before summing. The weights come to
// 1536, whereas rounding their plain sum of 1274 once would give 1280.
TEST(YmxMemUsageTest, EveryWeightSectionAndHeaderCounts) {
  ModelPlan plan = ModelPlan::Basic("net");
  WeightPlan stripped = Bytes("gone", 70);
  // A stripped weight still counts with its full size: 70 becomes 128.
  stripped.stripped = true;
  WeightPlan oversized = Bytes("claimed", 1);
  // One byte is stored but the size field claims 1000. The figure follows the claim and adds 1024,
  // not 64.
  oversized.size_override = 1000;
  plan.Weights(WeightSectionPlan::InData({Bytes("a", 1), Bytes("b", 64)}))
      .Weights(WeightSectionPlan::InRawData({Bytes("c", 129)}))
      .Weights(WeightSectionPlan::NotUploaded({Bytes("d", 10)}))
      .Weights(WeightSectionPlan::InData({stripped, oversized}))
      .Weights(WeightSectionPlan::InData({}));
  // Kernels of 65, 0 and 3 bytes give 128, 0 and 64. An empty kernel adds nothing, as rounding
  // leaves 0 at 0.
  plan.Kernel(KernelPlan::Raw(std::vector<uint8_t>(65, 1)))
      .Kernel(KernelPlan::Raw({}))
      .Kernel(KernelPlan::Raw(std::vector<uint8_t>(3, 1)));
  const picojson::value usage = MemUsage(plan);
  const int64_t weights = 64 + 64 + 192 + 64 + 128 + 1024;
  const int64_t kernel = 128 + 0 + 64;
  EXPECT_EQ(Int(Member(usage, "weights")), weights);
  EXPECT_EQ(Int(Member(usage, "kernel")), kernel);
  EXPECT_EQ(Int(Member(usage, "total")), weights + kernel);
}

TEST(YmxMemUsageTest, SizesNearTheTopWrapAsUnsigned) {
  ModelPlan plan = ModelPlan::Basic("net");
  // The first size is 2^64 - 63, just above the last multiple of 64 that fits, so rounding up
  // reaches 2^64 and wraps to 0. The second, 2^63, is already a multiple and reads as the smallest
  // int64_t once signed.
  plan.Workspace(0xFFFFFFFFFFFFFFC1ULL).Workspace(0x8000000000000000ULL);
  // A size of -1 is listed unchanged, yet counts in the total as 2^64 - 1, which also rounds up to
  // 0.
  plan.Input(TensorPlan::Nd("x", dtype::kInt8, {1}).MemSize(-1));
  const picojson::value usage = MemUsage(plan);
  EXPECT_EQ(Ints(Member(usage, "workspace")),
            (std::vector<int64_t>{0, std::numeric_limits<int64_t>::min()}));
  EXPECT_EQ(Ints(Member(usage, "inout")), (std::vector<int64_t>{-1}));
  // 0 + 2^63 + round(2^64 - 1) = 2^63 + 0.
  EXPECT_EQ(Int(Member(usage, "total")), std::numeric_limits<int64_t>::min());
}

TEST(YmxMemUsageTest, EmptyAndAbsentListsGiveEmptyArraysAndZeros) {
  const char* empty = R"({"inout":[],"kernel":0,"total":0,"weights":0,"workspace":[]})";
  EXPECT_EQ(MemUsage(ModelPlan::Basic("net")).serialize(), empty);
  ModelPlan absent;  // header only: every list absent
  EXPECT_EQ(MemUsage(absent).serialize(), empty);
  // Sections whose header and data vectors are absent.
  flatbuffers::FlatBufferBuilder fbb;
  // FlatBuffers lets several fields refer to one vector, so the same two bare sections serve as
  // kernels and as weights. They must be finished before the ModelBuilder opens its table, because
  // tables and vectors cannot be built nested.
  const auto sections = fbb.CreateVector(std::vector<flatbuffers::Offset<DataSection>>{
      CreateDataSection(fbb), CreateDataSection(fbb)});
  ModelBuilder model(fbb);
  model.add_kernels(sections);
  model.add_weights(sections);
  fbb.Finish(model.Finish());
  const std::vector<uint8_t> bare(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  EXPECT_EQ(Member(Describe(bare), "mem_usage").serialize(), empty);
}

TEST(YmxMemUsageTest, SampleAddFigures) {
  ModelPlan plan;
  ASSERT_EQ(tools::MakeSampleModel("add", &plan), OK);
  std::vector<uint8_t> image;
  std::string error;
  // The kernel is planned as an ELF description, not as bytes, so its size is known only after
  // building it. The test builds the same image itself to obtain the expected figure.
  ASSERT_EQ(
      tools::BuildElfImage(std::get<tools::ElfImage>((*plan.kernels)[0].data), &image, &error), OK)
      << error;
  const picojson::value usage = MemUsage(plan);
  // Integer rounding up to a multiple of 64: a size of 100 gives 163 / 64 = 2, hence 128.
  const int64_t kernel = (static_cast<int64_t>(image.size()) + 63) / 64 * 64;
  EXPECT_EQ(Ints(Member(usage, "inout")), (std::vector<int64_t>{128, 128}));
  EXPECT_EQ(Int(Member(usage, "weights")), 128);
  EXPECT_EQ(Int(Member(usage, "kernel")), kernel);
  EXPECT_EQ(Int(Member(usage, "total")), 128 + 128 + 128 + kernel);
}

// A vector of `values` whose elements start 4 bytes past an 8-byte boundary
// of the finished buffer, which the verifier accepts: of a vector it checks
// the alignment of the 4-byte length word only. A finished buffer's size is
// a multiple of its largest alignment (8 here), so an element that ends up
// p bytes before the end lies at 4 mod 8 exactly when p does.
template <typename T>
flatbuffers::uoffset_t MisalignedVector(flatbuffers::FlatBufferBuilder& fbb,
                                        const std::vector<T>& values) {
  // With a size that is a multiple of 8, each element splits into whole 32-bit words, and once the
  // first element is off by 4 the following ones are too.
  static_assert(sizeof(T) % 8 == 0, "elements of 8-byte alignment");
  // The values go in as 4-byte words because the builder pads for the type it is given. Pushing
  // the 8-byte type itself would restore the alignment that this function has to break.
  std::vector<uint32_t> words(values.size() * sizeof(T) / sizeof(uint32_t));
  std::memcpy(words.data(), values.data(), values.size() * sizeof(T));
  // This push brings the buffer size to a multiple of 4, so modulo 8 it is either 0 or 4 and the
  // next line can correct it with at most one more word.
  fbb.PushElement<uint32_t>(0);
  // With a size of 8 and three int64_t values, 8 + 24 = 32 is 0 mod 8, so another word is pushed
  // and 12 + 24 = 36 gives the wanted 4.
  if ((fbb.GetSize() + words.size() * sizeof(uint32_t)) % 8 != 4) fbb.PushElement<uint32_t>(0);
  fbb.StartVector(words.size(), sizeof(uint32_t));
  // The builder grows towards lower addresses, so the last word has to be pushed first.
  for (auto word = words.rbegin(); word != words.rend(); ++word) fbb.PushElement(*word);
  // The length word counts elements of T, not words: three int64_t values are six words but must
  // be recorded as 3, since the vector is read back as one of T.
  return fbb.EndVector(values.size());
}

// Measures from the start of the buffer, not the raw address, so the answer describes the layout
// and does not vary with where the vector was allocated.
bool OffEightBytes(const std::vector<uint8_t>& bytes, const void* elements) {
  return (static_cast<const uint8_t*>(elements) - bytes.data()) % 8 == 4;
}

// Shapes, block shapes and workspace entries that lie off their alignment
// in a verified model are read whole (and without a misaligned load, which
// the sanitizer build would report).
TEST(YmxMisalignedTest, EightByteElementsOffTheirAlignmentAreReadWhole) {
  // The upper and lower halves of these values differ in most elements, so dropping a half or
  // joining the wrong ones changes the result.
  const std::vector<int64_t> shape = {3, -1, std::numeric_limits<int64_t>::max()};
  const std::vector<Workspace> workspaces = {Workspace(1, 100, 2), Workspace(3, 64, 4)};
  flatbuffers::FlatBufferBuilder fbb;
  // MisalignedVector returns a bare offset, and the element type is attached here by hand.
  // FlatBuffers cannot check it, so it has to match the values passed in.
  const flatbuffers::Offset<flatbuffers::Vector<int64_t>> shape_vector(
      MisalignedVector(fbb, shape));
  const flatbuffers::Offset<flatbuffers::Vector<int64_t>> block_vector(
      MisalignedVector(fbb, shape));
  const flatbuffers::Offset<flatbuffers::Vector<const Workspace*>> workspace_vector(
      MisalignedVector(fbb, workspaces));
  const auto name = fbb.CreateString("x");
  TensorInfoBuilder info(fbb);
  info.add_name(name);
  info.add_shape(shape_vector);
  const auto input = info.Finish();
  QuantInfoBuilder quant(fbb);
  quant.add_name(name);
  quant.add_block_shape(block_vector);
  const auto quant_info = quant.Finish();
  const auto inputs = fbb.CreateVector(std::vector<flatbuffers::Offset<TensorInfo>>{input});
  const auto quant_infos =
      fbb.CreateVector(std::vector<flatbuffers::Offset<QuantInfo>>{quant_info});
  const auto header = CreateModelHeader(fbb, HeaderConst_MAGIC, HeaderConst_VERSION);
  ModelBuilder model(fbb);
  model.add_header(header);
  model.add_inputs(inputs);
  model.add_quant_infos(quant_infos);
  model.add_workspaces(workspace_vector);
  fbb.Finish(model.Finish());
  const std::vector<uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  // Verification comes first because GetModel does no checks of its own, and the accessors below
  // follow offsets inside the buffer.
  ASSERT_TRUE(VerifyModelBuffer(bytes.data(), bytes.size()));
  const Model& root = *GetModel(bytes.data());
  // These three assertions guard the setup. If a change in build order happened to align a vector,
  // the test would otherwise pass without exercising a misaligned read.
  ASSERT_TRUE(OffEightBytes(bytes, root.inputs()->Get(0)->shape()->Data()));
  ASSERT_TRUE(OffEightBytes(bytes, root.quant_infos()->Get(0)->block_shape()->Data()));
  ASSERT_TRUE(OffEightBytes(bytes, root.workspaces()->Data()));

  const picojson::value described = Describe(bytes);
  EXPECT_EQ(Ints(Member(Element(Member(described, "input"), 0), "shape")), shape);
  EXPECT_EQ(Ints(Member(Member(Member(described, "quant_info"), "x"), "block_shape")), shape);
  EXPECT_EQ(Ints(Member(Member(described, "mem_usage"), "workspace")),
            (std::vector<int64_t>{128, 64}));
}

}  // namespace
}  // namespace vorn::binary
