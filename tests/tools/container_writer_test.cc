/*
 * Builds containers from in-memory plans, verifies the bytes as a FlatBuffers buffer and reads
 * them back through the generated accessors. The fixture tests share BuildVerified, which fills
 * bytes_ and returns a root table that points into it. From that root they check the embedded
 * models, which fields are present and how operation attributes are tagged. The two tests without
 * the fixture cover a refused plan and a file that must equal the bytes built in memory.
 */
#include "vorn_tools/container_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vorn_binary.h"
#include "vorn_raw_data.h"
#include "vorn_tools/model_writer.h"

namespace vorn::tools {
namespace {

// Whether the table holds the field at all (generated tables hide this).
template <typename T>
bool HasField(const T* table, flatbuffers::voffset_t field) {
  // Generated tables inherit flatbuffers::Table privately, so a cast is needed to reach
  // CheckField.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Owns the built buffer for the length of a test: the tables read from it are pointers into
// bytes_, and a second build would invalidate them.
class ContainerWriterTest : public ::testing::Test {
 protected:
  // Checks with EXPECT because gtest's ASSERT macros need a function that returns void, so after a
  // failure it still goes on to return the root.
  const binary::Models* BuildVerified(const ContainerPlan& plan) {
    std::string error;
    EXPECT_EQ(BuildContainer(plan, &bytes_, &error), OK) << error;
    EXPECT_TRUE(binary::VerifyModelsBuffer(bytes_.data(), bytes_.size()));
    return binary::GetModels(bytes_.data());
  }
  std::vector<uint8_t> bytes_;
};

// Each embedded model lies at its entry's range, 8-byte aligned in memory,
// and loads as the model it was.
TEST_F(ContainerWriterTest, SampleEmbedsLoadableModelsAndListsItsDevices) {
  ContainerPlan plan;
  std::string error;
  ASSERT_EQ(MakeSampleContainer(&plan, &error), OK) << error;
  const binary::Models* models = BuildVerified(plan);
  ASSERT_NE(models->devices(), nullptr);
  ASSERT_EQ(models->devices()->size(), 2u);
  EXPECT_EQ(models->devices()->Get(1)->backend_name()->str(), "ra5");
  EXPECT_EQ(models->devices()->Get(1)->device_id(), 1);
  ASSERT_EQ(models->models()->size(), plan.models.size());
  for (uint64_t i = 0; i < plan.models.size(); ++i) {
    binary::RawDataSpan embedded;
    ASSERT_TRUE(binary::GetEmbeddedModel(*models, i, &embedded));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(embedded.data) % 8, 0u) << i;
    EXPECT_EQ(std::vector<uint8_t>(embedded.data, embedded.data + embedded.size), plan.models[i]);
    binary::ModelManager manager;
    EXPECT_EQ(manager.Load(embedded.data, embedded.size), OK) << i;
  }
  // One index in both lists is one table.
  EXPECT_EQ(models->inputs()->Get(0), models->outputs()->Get(0));
  // Accessors follow stored offsets, so equal pointers mean one shared table. Position 1 names
  // different values in the two lists and must give two tables.
  EXPECT_NE(models->inputs()->Get(1), models->outputs()->Get(1));
}

TEST_F(ContainerWriterTest, SetFieldsArePresentAndUnsetFieldsAbsent) {
  ContainerPlan plan;
  // Value 0 sets nothing. Value 1 sets its info, a device type of 0, an empty attribute list and
  // one sub-tensor whose own fields are unset.
  plan.values = {TensorValuePlan{}, TensorValuePlan{TensorPlan{}, 0, std::vector<KeyValuePlan>{},
                                                    std::vector<SubTensorPlan>{{}}}};
  plan.inputs = std::vector<size_t>{0, 1};
  // Operation 1 has a default attribute plan, which is still written as a BlockStartAttr table,
  // with no device attribute inside.
  plan.operations = std::vector<OperationPlan>{OperationPlan{}, OperationPlan{0, SpecAttrPlan{}}};
  const binary::Models* models = BuildVerified(plan);
  EXPECT_FALSE(HasField(models, binary::Models::VT_RAW_DATA));
  EXPECT_EQ(models->models(), nullptr);
  EXPECT_EQ(models->devices(), nullptr);
  EXPECT_EQ(models->outputs(), nullptr);
  EXPECT_EQ(models->metadata(), nullptr);

  const binary::TensorValue* bare = models->inputs()->Get(0);
  EXPECT_EQ(bare->info(), nullptr);
  EXPECT_FALSE(HasField(bare, binary::TensorValue::VT_DEV_TYPE));
  EXPECT_EQ(bare->attrs(), nullptr);
  EXPECT_EQ(bare->sub_tensors(), nullptr);
  const binary::TensorValue* set = models->inputs()->Get(1);
  EXPECT_NE(set->info(), nullptr);
  EXPECT_TRUE(HasField(set, binary::TensorValue::VT_DEV_TYPE));  // 0 is the default
  ASSERT_NE(set->attrs(), nullptr);
  // A set but empty list is stored as a vector of length 0, unlike the null of an unset list.
  EXPECT_EQ(set->attrs()->size(), 0u);
  ASSERT_EQ(set->sub_tensors()->size(), 1u);
  EXPECT_EQ(set->sub_tensors()->Get(0)->rois(), nullptr);

  EXPECT_FALSE(HasField(models->operations()->Get(0), binary::Operation::VT_OP_TYPE));
  EXPECT_EQ(models->operations()->Get(0)->spec_attr_type(), binary::SpecAttr_NONE);
  const binary::BlockStartAttr* block = models->operations()->Get(1)->spec_attr_as_BlockStartAttr();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->dev_attr_type(), binary::BlockDevAttr_NONE);
}

// Block-start attributes: DevQuant before DevId, and a tag that names
// another member than the table written (one whose first field, like
// block_type, is an int32, so the bytes still verify).
TEST_F(ContainerWriterTest, BlockStartAttributes) {
  SpecAttrPlan quant = SpecAttrPlan::FunctionQuant({QuantInfoPlan::PerTensor("q", 2.0f, 1.0f)});
  // A union holds one member, so with both quantization and a device id set, the quantization must
  // win.
  quant.dev_id = 3;
  SpecAttrPlan dev_id;
  dev_id.dev_id = 3;
  SpecAttrPlan mislabelled = SpecAttrPlan::FunctionQuant({});
  mislabelled.tag = binary::SpecAttr_AllGatherAttr;
  ContainerPlan plan;
  plan.operations = std::vector<OperationPlan>{
      OperationPlan::BlockStart(quant), OperationPlan::BlockStart(dev_id),
      OperationPlan{binary::OpType_Launch, mislabelled},
      OperationPlan{binary::OpType_Sync, SpecAttrPlan::Tagged(binary::SpecAttr_SyncAttr)}};
  const binary::Models* models = BuildVerified(plan);
  const auto* ops = models->operations();
  const binary::DevQuant* dev_quant =
      ops->Get(0)->spec_attr_as_BlockStartAttr()->dev_attr_as_DevQuant();
  ASSERT_NE(dev_quant, nullptr);
  EXPECT_EQ(ops->Get(0)->spec_attr_as_BlockStartAttr()->block_type(), binary::BlockType_Function);
  EXPECT_EQ(dev_quant->quant_infos()->Get(0)->name()->str(), "q");
  EXPECT_EQ(ops->Get(1)->spec_attr_as_BlockStartAttr()->dev_attr_as_DevId()->dev_id(), 3);
  // The typed accessor looks at the tag first and returns null on a mismatch, although a
  // block-start table is what was written.
  EXPECT_EQ(ops->Get(2)->spec_attr_as_BlockStartAttr(), nullptr);
  ASSERT_NE(ops->Get(2)->spec_attr_as_AllGatherAttr(), nullptr);
  // Both tables keep their first field in the same vtable slot, so dim reads back the stored
  // block_type.
  EXPECT_EQ(ops->Get(2)->spec_attr_as_AllGatherAttr()->dim(), binary::BlockType_Function);
  EXPECT_NE(ops->Get(3)->spec_attr_as_SyncAttr(), nullptr);
}

TEST(ContainerWriterErrors, IndexWithoutAValueIsRefusedWithAReason) {
  ContainerPlan plan;
  // Two values allow the indices 0 and 1, so output 1 passes and output 2 is the first one past
  // the end.
  plan.values.resize(2);
  plan.outputs = std::vector<size_t>{1, 2};
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(BuildContainer(plan, &bytes, &error), INVALID_ARGUMENT);
  EXPECT_EQ(error, "output index 2 names no value (2 values)");
  EXPECT_TRUE(bytes.empty());
}

TEST(ContainerFileTest, FileHoldsTheBuiltBytes) {
  ContainerPlan plan;
  ASSERT_EQ(MakeSampleContainer(&plan), OK);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(BuildContainer(plan, &bytes), OK);
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path =
      ::testing::TempDir() + "vorn_container_writer_" + std::to_string(::getpid()) + ".ymxs";
  ASSERT_EQ(WriteContainerFile(plan, path), OK);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // The spare byte lets fread show a file that is too long: it would then return bytes.size() + 1.
  std::vector<uint8_t> read(bytes.size() + 1);
  EXPECT_EQ(std::fread(read.data(), 1, read.size(), file), bytes.size());
  std::fclose(file);
  read.resize(bytes.size());
  EXPECT_EQ(read, bytes);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vorn::tools
