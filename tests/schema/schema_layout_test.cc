/*
 * Pins the binary layout of the generated types at compile time, then checks at run time that two
 * kinds of finished buffer carry their identifier, verify and read back. A schema change that
 * moves a pinned slot, struct size or union tag stops the build here. The tests write through the
 * generated builders, verify and then read, and one of them also changes numbers inside the
 * finished bytes.
 */
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "vorn_container_generated.h"
#include "vorn_model_generated.h"
#include "vorn_params_generated.h"
#include "vorn_schedule_info_generated.h"

namespace vorn::binary {
namespace {

// Existing files are read in place: slots, struct sizes and alignments must
// never move.
static_assert(sizeof(DataType) == 4 && alignof(DataType) == 2);
// Structs are stored inline with no lookup table, so a changed member or alignment would shift the
// bytes that older buffers hold.
static_assert(sizeof(Workspace) == 24 && alignof(Workspace) == 8);
static_assert(sizeof(SchdInfo) == 8 && alignof(SchdInfo) == 2);
static_assert(sizeof(BlobDesc) == 8 && alignof(BlobDesc) == 2);

// A slot is the field's byte offset in the vtable, 4 for the first field and 2 more for each one
// after it: slot 26 belongs to field 11, counting from 0. Pinning late slots also catches a field
// inserted or removed before them.
static_assert(Model::VT_HEADER == 4 && Model::VT_FIELD_8 == 8 && Model::VT_WORKSPACES == 14 &&
              Model::VT_MODEL_CONFIG == 22 && Model::VT_RAW_DATA == 26);
static_assert(ModelHeader::VT_MAGIC == 4 && ModelHeader::VT_VERSION == 6);
static_assert(ModelConfig::VT_CORE_MASK == 10 && ModelConfig::VT_FIELD_14 == 14 &&
              ModelConfig::VT_FOR_BENCHMARK == 16 && ModelConfig::VT_PACK_INOUT == 20);
static_assert(DataSection::VT_KIND == 8 && DataSection::VT_ATTRS == 12);
static_assert(DataHeader::VT_HASH == 8 && DataHeader::VT_FIELD_10 == 10 &&
              DataHeader::VT_NAME == 12);
static_assert(TensorInfo::VT_DTYPE == 6 && TensorInfo::VT_MEM_SIZE == 12 &&
              TensorInfo::VT_MEM_TYPE == 20 && TensorInfo::VT_FIELD_24 == 24 &&
              TensorInfo::VT_SUB_TENSOR_OFFSETS == 28);
static_assert(QuantInfo::VT_BLOCK_SHAPE == 10 && QuantInfo::VT_MAX == 14);
// A union takes two neighbouring slots, the type tag and then the value.
static_assert(KeyValue::VT_VALUE_TYPE == 6 && KeyValue::VT_VALUE == 8);
static_assert(RawBytes::VT_DTYPE == 6);

static_assert(Models::VT_RAW_DATA == 4 && Models::VT_METADATA == 16);
static_assert(DeviceEntry::VT_DEVICE_ID == 6);
static_assert(TensorValue::VT_DEV_TYPE == 6 && TensorValue::VT_SUB_TENSORS == 10);
static_assert(SubTensor::VT_ROIS == 6 && SubTensor::VT_DEV_ID == 8);
static_assert(Operation::VT_OPRANDS == 6 && Operation::VT_SPEC_ATTR_TYPE == 12 &&
              Operation::VT_SPEC_ATTR == 14);
static_assert(LaunchAttr::VT_KERNEL_INDX == 6 && LaunchAttr::VT_FIELD_10 == 10);
static_assert(BlockStartAttr::VT_DEV_ATTR_TYPE == 6 && BlockStartAttr::VT_DEV_ATTR == 8);
static_assert(DevQuant::VT_QUANT_NAMES == 8);
// Tags are stored as plain numbers. A member inserted before these would make existing buffers
// read as another type, so new members belong at the end.
static_assert(SpecAttr_BlockStartAttr == 6 && BlockDevAttr_DevQuant == 2 && Value_RawBytes == 2);

static_assert(ExtCfg::VT_EXECUTOR_ID == 4 && ExtCfg::VT_SCHD_INFOS == 6);

static_assert(PointerBlob::VT_DESC == 8 && U64Array::VT_DESC == 6 &&
              MultiPointerBlob::VT_DESCS == 8);
static_assert(HugePointerBlob::VT_COUNT == 4 && HugePointerBlob::VT_ADDRS_ADDR == 8 &&
              HugePointerBlob::VT_DESCS_ADDR == 12);
static_assert(ParamBlock::VT_PAYLOAD_TYPE == 4 && ParamBlock::VT_PAYLOAD == 6);
static_assert(ParamConfig::VT_SCHD_INFO == 8 && ParamConfig::VT_FIELD_10 == 10);
static_assert(Params::VT_CONFIG == 10 && Params::VT_FIELD_14 == 14);
static_assert(Payload_SegmentedBuffer == 5 && MemRegion_GM == 1);

TEST(SchemaLayoutTest, ScheduleInfoCarriesItsIdentifier) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  // The two records differ in each field, so reading the second one back shows that the reader
  // steps by the right struct size.
  const std::vector<SchdInfo> infos{SchdInfo(0, 3, 0, 3), SchdInfo(2, 1, 0x12, 0x3456)};
  // This finishing call also stores the four-character identifier. A plain Finish would leave it
  // out, and both the identifier check and the verifier would refuse the buffer.
  FinishExtCfgBuffer(fbb, CreateExtCfg(fbb, 1, fbb.CreateVectorOfStructs(infos)));
  EXPECT_STREQ(ExtCfgIdentifier(), "QZVB");
  ASSERT_TRUE(ExtCfgBufferHasIdentifier(fbb.GetBufferPointer()));
  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
  ASSERT_TRUE(VerifyExtCfgBuffer(verifier));
  const ExtCfg* read = GetExtCfg(fbb.GetBufferPointer());
  EXPECT_EQ(read->executor_id(), 1);
  ASSERT_EQ(read->schd_infos()->size(), 2u);
  EXPECT_EQ(read->schd_infos()->Get(1)->id_low(), 0x3456);
}

// The parameter block is built with every default written and changed in
// place afterwards.
TEST(SchemaLayoutTest, ParameterBlockScalarsChangeInPlace) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  // Fields equal to their default are normally left out. A mutator can just overwrite bytes that
  // exist, so without this a field left out could not be changed and its mutator would return
  // false.
  fbb.ForceDefaults(true);
  const BlobDesc desc(0, MemRegion_GM, 8, 0, 0);
  auto blob = CreatePointerBlob(fbb, 0x1000, 3, &desc);
  // The tag and the table are passed separately and must agree, because the payload accessor
  // trusts the tag when it picks the type.
  auto in_out = CreateParamBlock(fbb, Payload_PointerBlob, blob.Union());
  auto config = CreateParamConfig(fbb, 1, 0, 0);
  FinishParamsBuffer(fbb, CreateParams(fbb, in_out, 0, 0, config));
  EXPECT_STREQ(ParamsIdentifier(), "QZVA");
  testing::Bytes buf = testing::Finished(fbb);
  flatbuffers::Verifier verifier(buf.data(), buf.size());
  ASSERT_TRUE(VerifyParamsBuffer(verifier));

  // Points into buf, so the mutators change the finished bytes directly and nothing is built
  // again.
  Params* params = GetMutableParams(buf.data());
  EXPECT_TRUE(params->mutable_config()->mutate_rounds(5));
  EXPECT_TRUE(params->mutable_config()->mutate_schd_info(0xABCD0000ULL));
  // A second view of the same bytes, which shows that the changes reached the buffer.
  const Params* read = GetParams(buf.data());
  EXPECT_EQ(read->config()->rounds(), 5);
  EXPECT_EQ(read->config()->schd_info(), 0xABCD0000ULL);
  const PointerBlob* pointers = read->in_out()->payload_as_PointerBlob();
  ASSERT_NE(pointers, nullptr);
  EXPECT_EQ(pointers->desc()->mem_region(), MemRegion_GM);
  EXPECT_EQ(pointers->desc()->elem_size(), 8);
  EXPECT_STREQ(EnumNamePayload(Payload_SegmentedBuffer), "SegmentedBuffer");
}

}  // namespace
}  // namespace vorn::binary
