/*
 * Turns model plans into FlatBuffers bytes and reads them back to check that what a plan sets
 * arrives and what it leaves unset stays absent. Most fixture tests go through BuildVerified,
 * which fills bytes_, verifies it and returns a root table pointing into it; some then hand the
 * same bytes to a ModelManager to see what loading makes of them. TensorPlanTest looks at plans
 * alone, before anything is built. The last tests cover refused alignments and the writing of
 * model files to a directory made for the test.
 */
#include "vorn_tools/model_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vorn_binary.h"
#include "vorn_raw_data.h"

namespace vorn::tools {
namespace {

// Copies the elements so that they can be compared with ==. An absent vector and an empty one both
// give an empty result, so tests that care about presence compare the pointer with nullptr
// instead.
template <typename T>
std::vector<T> ToVector(const flatbuffers::Vector<T>* v) {
  return v == nullptr ? std::vector<T>() : std::vector<T>(v->begin(), v->end());
}

// Whether the table holds the field at all (generated tables hide this).
template <typename T>
bool HasField(const T* table, flatbuffers::voffset_t field) {
  // CheckField looks for the field in the table's vtable, so a default value that was really
  // stored counts as present, which the plain accessor cannot tell.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// The odd step 13 gives 256 different bytes before the pattern repeats, and the seed sets the
// first byte, so weights with different seeds cannot be taken for each other.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return bytes;
}

// Builds and verifies the way the loader does; the bytes stay alive in the
// fixture so the accessors can read them in place.
class ModelWriterTest : public ::testing::Test {
 protected:
  // Returns a pointer into bytes_, so building again in the same test invalidates tables read
  // earlier. Failures are recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value.
  const binary::Model* BuildVerified(const ModelPlan& plan) {
    std::string error;
    EXPECT_EQ(BuildModel(plan, &bytes_, &error), OK) << error;
    EXPECT_TRUE(binary::VerifyModelBuffer(bytes_.data(), bytes_.size()));
    return binary::GetModel(bytes_.data());
  }
  std::vector<uint8_t> bytes_;
};

// Searches the inputs before the outputs and returns null if neither has the name. Both lists must
// be present, because they are dereferenced without a check. Sub-tensors are not searched; they
// are reached through their composite.
const binary::TensorInfo* Tensor(const binary::Model* model, const std::string& name) {
  for (const binary::TensorInfo* t : *model->inputs()) {
    if (t->name() != nullptr && t->name()->str() == name) return t;
  }
  for (const binary::TensorInfo* t : *model->outputs()) {
    if (t->name() != nullptr && t->name()->str() == name) return t;
  }
  return nullptr;
}

// Every kind of tensor description the loaders meet, written as asked.
TEST_F(ModelWriterTest, TensorDescriptionsOfEveryKindRoundTrip) {
  ModelPlan plan = ModelPlan::Basic("tensors");
  plan.Input(TensorPlan::Nd("nd", dtype::kFloat32, {2, 3, 4}))
      .Input(TensorPlan::Nd("strided", dtype::kInt16, {2, 3}).Strides({64, 4}))
      .Inputs(TensorPlan::YuvPlanes("cam", binary::DataFormat_FMT_YUV420SP, 6, 8, {2}))
      .Input(TensorPlan::Nd("host", dtype::kUInt8, {16}).Host())
      .Input(TensorPlan::Nd("dev1", dtype::kUInt8, {16}).Dev1("spm0"))
      .Input(TensorPlan::Nd("inner", dtype::kInt32, {4}).InnerDev("sram"))
      .Input(TensorPlan::Nd("blocked", dtype::kInt8, {8, 8}).BlockLayout({0, 1}).BlockDims({4, 4}))
      .Output(TensorPlan::Composite("comp", dtype::kFloat16, {4, 6},
                                    {TensorPlan::Nd("p0", dtype::kFloat16, {4, 3}),
                                     TensorPlan::Nd("p1", dtype::kFloat16, {4, 3}).Dev1("spm1")},
                                    {0, 0, 0, 3}));
  // Filled in by hand to cover what PerTensor does not take: several scales and zero points, a
  // block shape and a value range.
  QuantInfoPlan blockwise;
  blockwise.name = "blocked";
  blockwise.scale = std::vector<float>{0.5f, 0.25f};
  blockwise.zero_point = std::vector<float>{1.0f, -1.0f};
  blockwise.block_shape = Dims{4, 8};
  blockwise.min = -3.0f;
  blockwise.max = 3.5f;
  plan.Quant(QuantInfoPlan::PerTensor("nd", 0.125f, 7.0f)).Quant(blockwise);
  const binary::Model* model = BuildVerified(plan);
  ASSERT_NE(model, nullptr);

  ASSERT_EQ(model->quant_infos()->size(), 2u);
  const binary::QuantInfo* per_tensor = model->quant_infos()->Get(0);
  EXPECT_EQ(per_tensor->name()->str(), "nd");
  EXPECT_EQ(ToVector(per_tensor->scale()), std::vector<float>{0.125f});
  EXPECT_EQ(ToVector(per_tensor->zero_point()), std::vector<float>{7.0f});
  const binary::QuantInfo* block = model->quant_infos()->Get(1);
  EXPECT_EQ(ToVector(block->scale()), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(ToVector(block->block_shape()), (Dims{4, 8}));
  EXPECT_EQ(block->min(), -3.0f);
  EXPECT_EQ(block->max(), 3.5f);

  const binary::TensorInfo* nd = Tensor(model, "nd");
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->format(), binary::DataFormat_FMT_ND);
  ASSERT_NE(nd->dtype(), nullptr);
  EXPECT_EQ(nd->dtype()->type_class(), binary::DataTypeClass_FLOAT);
  EXPECT_EQ(nd->dtype()->bits(), 32);
  EXPECT_EQ(ToVector(nd->shape()), (Dims{2, 3, 4}));
  // 2 * 3 * 4 elements of 4 bytes each make 96.
  EXPECT_EQ(nd->mem_size(), 96);
  // A tensor without explicit strides leaves the field out; no computed strides are stored.
  EXPECT_EQ(nd->stride(), nullptr);
  EXPECT_EQ(nd->mem_type(), binary::DeviceType_DEV0);
  EXPECT_EQ(nd->mem_sub_type(), nullptr);

  const binary::TensorInfo* strided = Tensor(model, "strided");
  EXPECT_EQ(ToVector(strided->stride()), (Dims{64, 4}));
  // For shape {2, 3} the last element starts at 1 * 64 + 2 * 4 = 72, and its 2 bytes bring the
  // size to 74, far more than the 12 bytes of the elements alone.
  EXPECT_EQ(strided->mem_size(), 64 + 2 * 4 + 2);  // one past the last element

  const binary::TensorInfo* y = Tensor(model, "cam.y");
  const binary::TensorInfo* uv = Tensor(model, "cam.uv");
  ASSERT_NE(y, nullptr);
  ASSERT_NE(uv, nullptr);
  // The extra {2} passed to YuvPlanes becomes the leading dimension of both planes. In this format
  // the uv plane halves 6 x 8 to 3 x 4 and adds a last dimension of 2 for the u and v pair.
  EXPECT_EQ(ToVector(y->shape()), (Dims{2, 6, 8}));
  EXPECT_EQ(ToVector(uv->shape()), (Dims{2, 3, 4, 2}));
  EXPECT_EQ(uv->dtype()->type_class(), binary::DataTypeClass_UINT);
  EXPECT_EQ(uv->dtype()->bits(), 8);

  EXPECT_EQ(Tensor(model, "host")->mem_type(), binary::DeviceType_HOST);
  EXPECT_EQ(Tensor(model, "dev1")->mem_type(), binary::DeviceType_DEV1);
  EXPECT_EQ(Tensor(model, "dev1")->mem_sub_type()->str(), "spm0");
  EXPECT_EQ(Tensor(model, "inner")->mem_type(), binary::DeviceType_INNER_DEV);
  EXPECT_EQ(Tensor(model, "inner")->mem_sub_type()->str(), "sram");
  EXPECT_EQ(ToVector(Tensor(model, "blocked")->block_layout()), (Dims{0, 1}));
  EXPECT_EQ(ToVector(Tensor(model, "blocked")->block_dims()), (Dims{4, 4}));

  const binary::TensorInfo* comp = Tensor(model, "comp");
  EXPECT_EQ(comp->mem_type(), binary::DeviceType_COMPND);
  ASSERT_NE(comp->sub_tensor(), nullptr);
  ASSERT_EQ(comp->sub_tensor()->size(), 2u);
  EXPECT_EQ(comp->sub_tensor()->Get(1)->name()->str(), "p1");
  EXPECT_EQ(comp->sub_tensor()->Get(1)->mem_sub_type()->str(), "spm1");
  // The offsets of all parts lie in one flat list, one pair per part here: p0 starts at {0, 0} and
  // p1 at {0, 3}, so two {4, 3} parts fill the {4, 6} whole.
  EXPECT_EQ(ToVector(comp->sub_tensor_offsets()), (Dims{0, 0, 0, 3}));
}

TEST(TensorPlanTest, YuvPlaneShapesFollowTheChromaOfEachFormat) {
  struct Case {
    binary::DataFormat format;
    Dims uv_shape;
  };
  // For a 6 x 8 image, 420 halves height and width, 422 halves only the width, and 444 halves
  // neither.
  const Case cases[] = {
      {binary::DataFormat_FMT_YUV420SP, {3, 4, 2}},
      {binary::DataFormat_FMT_YUV422SP, {6, 4, 2}},
      {binary::DataFormat_FMT_YUV444SP, {6, 8, 2}},
  };
  for (const Case& c : cases) {
    const auto planes = TensorPlan::YuvPlanes("img", c.format, 6, 8);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].name, "img.y");
    EXPECT_EQ(planes[0].shape, (Dims{6, 8}));
    // One byte per luma sample: 6 * 8 = 48.
    EXPECT_EQ(planes[0].mem_size, 48);
    EXPECT_EQ(planes[1].name, "img.uv");
    EXPECT_EQ(planes[1].shape, c.uv_shape) << c.format;
  }
}

// Shapes chosen to overflow must not make the writer misbehave; the size is
// then left out instead of wrapping.
TEST(TensorPlanTest, OverflowingShapeLeavesMemSizeAbsent) {
  // The element count alone, INT64_MAX / 2 * 3, no longer fits in an int64_t, even before the 4
  // bytes per element are counted.
  EXPECT_FALSE(TensorPlan::Nd("huge", dtype::kFloat32, {INT64_MAX / 2, 3}).mem_size.has_value());
  // Here the shape is tiny and the stride overflows: the last element starts at INT64_MAX + 1.
  EXPECT_FALSE(
      TensorPlan::Nd("huge", dtype::kInt8, {2, 2}).Strides({INT64_MAX, 1}).mem_size.has_value());
  // A zero dimension is a known size of 0, not an unknown one; the comparison would fail on an
  // absent optional.
  EXPECT_EQ(TensorPlan::Nd("empty", dtype::kInt8, {0, 4}).Strides({4, 1}).mem_size, 0);
}

// Where each weight's bytes land, by section kind, as weight loading reads them.
TEST_F(ModelWriterTest, WeightBytesLieWhereTheirSectionKindSays) {
  // The sizes 100, 7, 30 and 65 are no multiples of 64, so a weight that follows another needs
  // padding to be aligned.
  const auto w0 = Pattern(100, 1);
  const auto w1 = Pattern(7, 2);
  const auto r0 = Pattern(30, 3);
  const auto r1 = Pattern(65, 4);
  const auto skipped = Pattern(9, 5);
  ModelPlan plan = ModelPlan::Basic("weights");
  plan.raw_data = Pattern(5, 9);  // bytes ahead of the weights
  plan.Weights(WeightSectionPlan::InData({WeightPlan::Of("w0", w0), WeightPlan::Of("w1", w1)}))
      .Weights(WeightSectionPlan::InRawData({WeightPlan::Of("r0", r0), WeightPlan::Of("r1", r1)}))
      .Weights(WeightSectionPlan::NotUploaded({WeightPlan::Of("skip", skipped)}));
  // Index 1 is the raw-data section, because sections keep the order of the Weights calls.
  plan.weights->at(1).name = "bulk";
  plan.weights->at(1).attrs = std::vector<KeyValuePlan>{KeyValuePlan::Text("layer", "conv1")};
  const binary::Model* model = BuildVerified(plan);
  ASSERT_NE(model->weights(), nullptr);
  ASSERT_EQ(model->weights()->size(), 3u);

  const binary::DataSection* in_data = model->weights()->Get(0);
  EXPECT_EQ(in_data->kind(), 0);
  ASSERT_NE(in_data->data(), nullptr);
  const std::vector<std::vector<uint8_t>> data_weights = {w0, w1};
  for (size_t i = 0; i < data_weights.size(); ++i) {
    const binary::DataHeader* h = in_data->headers()->Get(i);
    ASSERT_EQ(h->size(), data_weights[i].size());
    // Checked before the bytes are read, since a wrong offset would make the copy below run past
    // the section.
    ASSERT_LE(h->offset() + h->size(), in_data->data()->size());
    const uint8_t* at = in_data->data()->data() + h->offset();
    EXPECT_EQ(std::vector<uint8_t>(at, at + h->size()), data_weights[i]);
    // Measured from the start of the whole buffer, not from the section's data, because the
    // vector's own position also counts towards alignment.
    EXPECT_EQ((at - bytes_.data()) % 64, 0) << "weight " << i << " is not 64-byte aligned";
    EXPECT_EQ(h->hash(), ContentHash(data_weights[i]));
  }
  EXPECT_EQ(in_data->headers()->Get(1)->name()->str(), "w1");

  const binary::DataSection* in_raw = model->weights()->Get(1);
  EXPECT_EQ(in_raw->kind(), 3);
  EXPECT_EQ(in_raw->name()->str(), "bulk");
  ASSERT_NE(in_raw->attrs(), nullptr);
  EXPECT_EQ(in_raw->attrs()->Get(0)->value_as_string()->str(), "conv1");
  // A raw-data section keeps only headers; its bytes lie in the model's shared raw data, and the
  // offsets count from there.
  EXPECT_EQ(in_raw->data(), nullptr);
  const binary::RawDataSpan raw = binary::GetRawData(*model);
  ASSERT_NE(raw.data, nullptr);
  // The plan's own 5 bytes must stay in front. With a multiple of 64 required below, r0 therefore
  // cannot start before offset 64.
  EXPECT_EQ(std::vector<uint8_t>(raw.data, raw.data + 5), *plan.raw_data);
  const std::vector<std::vector<uint8_t>> raw_weights = {r0, r1};
  for (size_t i = 0; i < raw_weights.size(); ++i) {
    const binary::DataHeader* h = in_raw->headers()->Get(i);
    EXPECT_EQ(h->offset() % 64, 0u);
    ASSERT_LE(h->offset() + h->size(), raw.size);
    EXPECT_EQ(std::vector<uint8_t>(raw.data + h->offset(), raw.data + h->offset() + h->size()),
              raw_weights[i]);
  }

  const binary::DataSection* not_uploaded = model->weights()->Get(2);
  EXPECT_EQ(not_uploaded->kind(), 4);
  // For this kind the test expects the header to keep the real size of 9 bytes and makes no claim
  // about where the bytes are.
  EXPECT_EQ(not_uploaded->headers()->Get(0)->size(), skipped.size());
}

TEST_F(ModelWriterTest, StrippedWeightsKeepSizeAndHashButNoBytes) {
  ModelPlan full = ModelPlan::Basic("m");
  full.Weights(WeightSectionPlan::InData({WeightPlan::Of("a", Pattern(40, 1))}))
      .Weights(WeightSectionPlan::InRawData({WeightPlan::Of("b", Pattern(50, 2))}));
  // The full model needs its own buffer, because bytes_ will hold the stripped one and both are
  // read side by side.
  std::vector<uint8_t> full_bytes;
  ASSERT_EQ(BuildModel(full, &full_bytes), OK);
  const binary::Model* complete = binary::GetModel(full_bytes.data());

  const binary::Model* stripped = BuildVerified(StripWeights(full));
  // Section 0 kept its bytes in its own data and section 1 in the raw data, so the loop covers
  // both ways of losing them.
  for (flatbuffers::uoffset_t s = 0; s < 2; ++s) {
    const binary::DataHeader* kept = complete->weights()->Get(s)->headers()->Get(0);
    const binary::DataHeader* gone = stripped->weights()->Get(s)->headers()->Get(0);
    EXPECT_EQ(gone->offset(), kStrippedOffset);
    EXPECT_EQ(gone->size(), kept->size());
    EXPECT_EQ(gone->hash(), kept->hash());
    EXPECT_EQ(stripped->weights()->Get(s)->data(), nullptr);
  }
  // The plan had no raw data besides weight b, so stripping leaves none at all.
  EXPECT_EQ(binary::GetRawData(*stripped).data, nullptr);
  EXPECT_LT(bytes_.size(), full_bytes.size());
}

// Weights described wrongly on purpose, for the loaders' bounds checks.
TEST_F(ModelWriterTest, OverridesReplacePlacedOffsetAndSize) {
  WeightPlan weight = WeightPlan::Of("w", Pattern(16, 1));
  // The header takes these values as they are, although the weight has 16 bytes. Added up as
  // uint64_t they wrap to 999, so a bounds check that simply adds them would be misled.
  weight.offset_override = 1000;
  weight.size_override = UINT64_MAX;
  // A hash set by hand replaces the one computed from the content.
  weight.hash = 42;
  weight.field_10 = 7;
  ModelPlan plan = ModelPlan::Basic("m");
  plan.Weights(WeightSectionPlan::InData({weight}));
  // The buffer still verifies: FlatBuffers verification checks the structure and does not know
  // that offset and size describe a range.
  const binary::DataHeader* h = BuildVerified(plan)->weights()->Get(0)->headers()->Get(0);
  EXPECT_EQ(h->offset(), 1000u);
  EXPECT_EQ(h->size(), UINT64_MAX);
  EXPECT_EQ(h->hash(), 42u);
  EXPECT_EQ(h->field_10(), 7u);
}

TEST_F(ModelWriterTest, WorkspaceSizeIsBytesEightToFifteenOfEachEntry) {
  ModelPlan plan = ModelPlan::Basic("m");
  plan.Workspace(4096);
  // The plan lists the size first, but the file stores it second, so the three different values
  // show which word each one lands in.
  plan.workspaces->push_back({123, 0x1111, 0x2222});
  const binary::Model* model = BuildVerified(plan);
  ASSERT_EQ(model->workspaces()->size(), 2u);
  // Entries are structs stored inline in the vector, so the pointer leads straight to the 24 bytes
  // of the second entry.
  const auto* raw = reinterpret_cast<const uint8_t*>(model->workspaces()->Get(1));
  uint64_t words[3];
  // Copying avoids reading the bytes through a pointer of another type. Word 1 covers bytes 8 to
  // 15.
  std::memcpy(words, raw, sizeof(words));
  EXPECT_EQ(words[0], 0x1111u);
  EXPECT_EQ(words[1], 123u);
  EXPECT_EQ(words[2], 0x2222u);
  EXPECT_EQ(model->workspaces()->Get(0)->size(), 4096u);
}

// A plan that sets a field writes it even at its default; an unset one is
// absent and reads the schema default.
TEST_F(ModelWriterTest, SetFieldsArePresentAndUnsetFieldsAbsent) {
  ModelPlan plan;
  // The first member is the magic, left unset here, and the second is the version.
  plan.header = HeaderPlan{std::nullopt, kModelVersion};
  ModelConfigPlan config;
  config.tile_num = 4;
  plan.model_config = config;
  // Sets the list but leaves it empty, in contrast to outputs, which is never set.
  plan.inputs.emplace();
  const binary::Model* model = BuildVerified(plan);

  ASSERT_NE(model->header(), nullptr);
  EXPECT_FALSE(HasField(model->header(), binary::ModelHeader::VT_MAGIC));
  // The field is absent, so the accessor supplies the schema default, which is the right magic.
  EXPECT_EQ(model->header()->magic(), binary::HeaderConst_MAGIC);
  EXPECT_EQ(model->header()->version(), kModelVersion);

  const binary::ModelConfig* cfg = model->model_config();
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(HasField(cfg, binary::ModelConfig::VT_TILE_NUM));
  EXPECT_FALSE(HasField(cfg, binary::ModelConfig::VT_BATCH_NUM));
  EXPECT_FALSE(HasField(cfg, binary::ModelConfig::VT_FOR_BENCHMARK));
  EXPECT_EQ(cfg->batch_num(), 1);
  // The default is true here, so an absent field does not read as false.
  EXPECT_TRUE(cfg->for_benchmark());
  EXPECT_FALSE(cfg->pack_inout());

  ASSERT_NE(model->inputs(), nullptr);
  EXPECT_EQ(model->inputs()->size(), 0u);
  EXPECT_EQ(model->outputs(), nullptr);
  EXPECT_EQ(model->kernels(), nullptr);
  EXPECT_EQ(model->name(), nullptr);
  EXPECT_FALSE(HasField(model, binary::Model::VT_RAW_DATA));
}

// The header variants the model manager has to tell apart.
TEST_F(ModelWriterTest, HeaderVariantsReachTheModelManager) {
  struct Case {
    const char* what;
    std::optional<HeaderPlan> header;
    Status load;
  };
  // An absent magic loads because its default is the right value, while an absent version is
  // refused like a wrong one. Each refused case has one thing wrong, so the other part cannot be
  // the cause.
  const Case cases[] = {
      {"right", HeaderPlan{}, OK},
      {"magic absent", HeaderPlan{std::nullopt, kModelVersion}, OK},
      {"wrong magic", HeaderPlan{0x1122334455667788ULL, kModelVersion}, UNINITIALIZED},
      {"version absent", HeaderPlan{kModelMagic, std::nullopt}, UNINITIALIZED},
      {"wrong version", HeaderPlan{kModelMagic, kModelVersion + 1}, UNINITIALIZED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelPlan plan = ModelPlan::Basic("hdr");
    plan.header = c.header;
    const binary::Model* model = BuildVerified(plan);
    ASSERT_NE(model->header(), nullptr);
    // With the magic absent there is no planned value to compare with.
    if (c.header->magic) {
      EXPECT_EQ(model->header()->magic(), *c.header->magic);
    }
    // A new manager for each case keeps one load from affecting the next.
    binary::ModelManager manager;
    EXPECT_EQ(manager.Load(bytes_.data(), bytes_.size()), c.load);
  }
  // A plan can also drop the header table altogether; this checks only what is written and does
  // not load the model.
  ModelPlan headless = ModelPlan::Basic("none");
  headless.header.reset();
  EXPECT_EQ(BuildVerified(headless)->header(), nullptr);
}

TEST_F(ModelWriterTest, MetadataKeysReachTheModelManager) {
  ModelPlan plan = ModelPlan::Basic("meta");
  plan.Meta(kMetaGitStatus, "dirty")
      .Meta(kMetaCommitHash, "abc123")
      .Meta(kMetaCustomMsg, "hello")
      .Meta(kMetaCompatibilityVersion, "cv1")
      .Target("first")
      .Target("ra5");  // replaces, so the file holds one "target"
  plan.metadata->push_back(KeyValuePlan::Bytes("blob", {1, 2, 3}));
  const binary::Model* model = BuildVerified(plan);
  // Four Meta entries, one target and the blob make 6. Had the second Target call added an entry,
  // there would be 7.
  ASSERT_EQ(model->metadata()->size(), 6u);
  const binary::KeyValue* blob = model->metadata()->Get(5);
  EXPECT_EQ(blob->value_type(), binary::Value_RawBytes);
  EXPECT_EQ(ToVector(blob->value_as_RawBytes()->data()), (std::vector<uint8_t>{1, 2, 3}));

  binary::ModelManager manager;
  ASSERT_EQ(manager.Load(bytes_.data(), bytes_.size()), OK);
  EXPECT_EQ(manager.GetTarget(), "ra5");
  EXPECT_EQ(manager.GetCustomMsg(), "hello");
  EXPECT_EQ(manager.GetCompatibilityVersion(), "cv1");
}

TEST_F(ModelWriterTest, UnionTagCanDisagreeWithTheValue) {
  KeyValuePlan unknown;
  unknown.key = "future";
  // The tag is set without any value, as a reader would see a kind it does not know. The buffer
  // still has to verify, and the tag must come through unchanged.
  unknown.value_type = 7;
  ModelPlan plan = ModelPlan::Basic("m");
  plan.metadata->push_back(unknown);
  const binary::Model* model = BuildVerified(plan);
  EXPECT_EQ(model->metadata()->Get(0)->value_type(), 7);
  EXPECT_EQ(model->metadata()->Get(0)->value(), nullptr);
}

TEST_F(ModelWriterTest, RawDataOfAnySizeVerifies) {
  // The sizes 7, 8 and 9 surround an 8-byte boundary, 0 is set but empty, and 1000 is a longer
  // run.
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 1000u}) {
    SCOPED_TRACE(size);
    ModelPlan plan = ModelPlan::Basic("m");
    plan.raw_data = Pattern(size, 3);
    // The span points into bytes_, not into the plan, and holds only until the next round builds
    // again.
    const binary::RawDataSpan raw = binary::GetRawData(*BuildVerified(plan));
    EXPECT_EQ(raw.size, size);
    // With size 0 the pointer is left unchecked, since there are no bytes to compare.
    if (size > 0) {
      EXPECT_EQ(std::vector<uint8_t>(raw.data, raw.data + raw.size), *plan.raw_data);
    }
  }
}

// Kernel sections keep their own fields; an image that is no ELF file (for
// the backend's refusal) is stored as given.
TEST_F(ModelWriterTest, KernelSectionsCarryImagesOrRawBytes) {
  ModelPlan plan = ModelPlan::Basic("net");
  // Entry wraps the three code bytes in an ELF image, which is why the stored data begins with the
  // ELF magic and not with 9.
  plan.Kernel(KernelPlan::Entry("net", {9, 9, 9}));
  KernelPlan raw = KernelPlan::Raw({'n', 'o', 't', 'e', 'l', 'f'});
  raw.name = "broken";
  raw.kind = 2;
  raw.attrs = std::vector<KeyValuePlan>{KeyValuePlan::Text("arch", "v1")};
  plan.Kernel(raw);
  const binary::Model* model = BuildVerified(plan);
  ASSERT_EQ(model->kernels()->size(), 2u);
  const binary::DataSection* image = model->kernels()->Get(0);
  EXPECT_EQ(image->name()->str(), "net");
  ASSERT_GE(image->data()->size(), 4u);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would be read as part of it.
  EXPECT_EQ(std::memcmp(image->data()->data(),
                        "\x7f"
                        "ELF",
                        4),
            0);
  const binary::DataSection* broken = model->kernels()->Get(1);
  EXPECT_EQ(ToVector(broken->data()), (std::vector<uint8_t>{'n', 'o', 't', 'e', 'l', 'f'}));
  EXPECT_EQ(broken->kind(), 2);
  EXPECT_EQ(broken->attrs()->Get(0)->key()->str(), "arch");
  // Weight sections describe their content with headers; a raw kernel section has none, and its
  // data is the whole content.
  EXPECT_EQ(broken->headers(), nullptr);
}

TEST(ModelWriterErrors, BadAlignmentsAreRefusedWithAReason) {
  ModelPlan plan = ModelPlan::Basic("m");
  plan.Weights(WeightSectionPlan::InData({WeightPlan::Of("w", {1})}));
  std::vector<uint8_t> out;
  std::string error;
  // 0 and 48 are no powers of two. 2^40 is one, so its refusal shows that very large alignments
  // are rejected as well.
  for (uint64_t alignment : {0ull, 48ull, 1ull << 40}) {
    plan.weights->back().alignment = alignment;
    EXPECT_EQ(BuildModel(plan, &out, &error), INVALID_ARGUMENT) << alignment;
    // The message must name the section by its index, so that a plan with many sections can be
    // corrected.
    EXPECT_NE(error.find("weight section 0"), std::string::npos) << error;
  }

  ModelPlan kernel = ModelPlan::Basic("m");
  ElfImage image;
  image.Add(ElfSection::Program("m", {1}));
  // The bad alignment sits inside the kernel's ELF image, so the model build has to pass on that
  // failure and add which kernel it came from.
  image.sections.back().align = 0;
  kernel.Kernel(KernelPlan::Image(image));
  EXPECT_EQ(BuildModel(kernel, &out, &error), INVALID_ARGUMENT);
  EXPECT_NE(error.find("kernel 0"), std::string::npos) << error;
}

// Gives each test process its own directory, so that the tests can also look for files left beside
// the model.
class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vorn_model_file_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0755);
  }
  // The file has to go first, because rmdir removes only an empty directory.
  void TearDown() override {
    std::remove((dir_ + "/m.ymx").c_str());
    rmdir(dir_.c_str());
  }
  // Stream buffer iterators read raw bytes without skipping whitespace, and the {} is the end
  // iterator. A file that cannot be opened gives an empty vector.
  static std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(ModelFileTest, FileHoldsTheBuiltBytesAndReplacesAnOldOne) {
  const std::string path = dir_ + "/m.ymx";
  // Starts with 100000 bytes of other content, so a writer that only wrote over the beginning
  // would leave 0xEE bytes at the end and fail the comparison.
  ASSERT_EQ(WriteBytesFile(std::vector<uint8_t>(100000, 0xEE), path), OK);
  ModelPlan plan = ModelPlan::Basic("m");
  std::vector<uint8_t> expected;
  ASSERT_EQ(BuildModel(plan, &expected), OK);
  std::string error;
  ASSERT_EQ(WriteModelFile(plan, path, &error), OK) << error;
  EXPECT_EQ(Read(path), expected);
  // access returns 0 when the file exists, so this checks that no .partial file stays behind after
  // a successful write.
  EXPECT_NE(access((path + ".partial").c_str(), F_OK), 0);
}

TEST_F(ModelFileTest, MissingDirectoryIsUnavailable) {
  std::string error;
  // The directory dir_ exists but the levels below it do not, and the writer must report this
  // instead of creating them.
  EXPECT_EQ(WriteModelFile(ModelPlan::Basic("m"), dir_ + "/no/such/m.ymx", &error), UNAVAILABLE);
  EXPECT_NE(error.find("no/such"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorn::tools
