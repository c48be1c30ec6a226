// Descriptions of multi-device containers: tensor values with their
// sub-tensors and attributes, metadata, and the quant infos gathered from
// the Function blocks of the operation list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_info_testing.h"
#include "vorn_json_reader.h"
#include "vorn_model_info.h"

namespace vorn::binary {
namespace {

using testing::Describe;
using testing::Element;
using testing::Int;
using testing::Ints;
using testing::Member;
using testing::Str;
using tools::ContainerPlan;
using tools::KeyValuePlan;
using tools::OperationPlan;
using tools::QuantInfoPlan;
using tools::SpecAttrPlan;
using tools::SubTensorPlan;
using tools::TensorPlan;
using tools::TensorValuePlan;

// The container reader's own document. A sparse container may verify as a
// single-device model too, and the description then is that of a model.
picojson::value DescribeContainer(const ContainerPlan& plan) {
  // The result is a copy of the document, so it outlives both the reader and these bytes. A
  // refused parse is recorded as a failure but does not stop the function, which then returns
  // whatever the reader holds.
  const std::vector<uint8_t> bytes = testing::BuildContainerBytes(plan);
  YmxsReader reader;
  EXPECT_TRUE(reader.Parse(bytes.data(), bytes.size()));
  return reader.document_;
}

// Sets nothing but the operation list, so whatever appears in the result was gathered from these
// operations.
picojson::value QuantInfoOf(std::vector<OperationPlan> operations) {
  ContainerPlan plan;
  plan.operations = std::move(operations);
  return Member(DescribeContainer(plan), "quant_info");
}

// The one shape of operation that the quant tests below expect to contribute. Negative cases start
// from it and alter a single property.
OperationPlan FunctionBlock(std::vector<QuantInfoPlan> infos) {
  return OperationPlan::BlockStart(SpecAttrPlan::FunctionQuant(std::move(infos)));
}

// The scale serves as a marker: when several entries share a name, it tells which of them
// survived.
QuantInfoPlan Quant(const std::string& name, float scale) {
  return QuantInfoPlan::PerTensor(name, scale, 0);
}

// Goes through Describe, not the container reader directly, so it also covers the choice of reader
// for these bytes. mem_usage is present but null, unlike in the description of a single-device
// model.
TEST(YmxsReaderTest, SampleContainer) {
  const std::vector<uint8_t> bytes = testing::BuildContainerBytes(testing::SampleContainer());
  const picojson::value described = Describe(bytes);
  EXPECT_EQ(described.get<picojson::object>().size(), 5u);
  EXPECT_TRUE(Member(described, "mem_usage").is<picojson::null>());
  EXPECT_EQ(Member(described, "info").serialize(),
            R"({"custom_msg":"two devices","target":"ra5"})");

  const picojson::value& inputs = Member(described, "input");
  const picojson::value& outputs = Member(described, "output");
  ASSERT_EQ(inputs.get<picojson::array>().size(), 2u);
  ASSERT_EQ(outputs.get<picojson::array>().size(), 2u);
  const picojson::value& x = Element(inputs, 0);
  // The five members are info, dev_type, attrs, sub_tensors and void_ptr.
  EXPECT_EQ(x.get<picojson::object>().size(), 5u) << x.serialize();
  EXPECT_EQ(Str(Member(Member(x, "info"), "name")), "x");
  EXPECT_EQ(Str(Member(Member(x, "info"), "dtype")), "FLOAT32");
  EXPECT_EQ(Str(Member(x, "dev_type")), "HOST");
  EXPECT_EQ(Member(x, "attrs").serialize(), R"({"layout":"rows"})");
  const picojson::value& parts = Member(x, "sub_tensors");
  ASSERT_EQ(parts.get<picojson::array>().size(), 2u);
  // A sub-tensor carries a full info object of its own, here with its own name, next to its rois
  // and device id.
  EXPECT_EQ(Str(Member(Member(Element(parts, 1), "info"), "name")), "x.part");
  EXPECT_EQ(Ints(Member(Element(parts, 1), "rois")), (std::vector<int64_t>{2, 0, 4, 8}));
  EXPECT_EQ(Int(Member(Element(parts, 1), "dev_id")), 1);

  const picojson::value& mask = Element(inputs, 1);
  EXPECT_EQ(Str(Member(mask, "dev_type")), "DEV0");  // absent
  // Absent attributes and sub-tensors still give an empty object and an empty array, so a consumer
  // finds the same members in each value.
  EXPECT_EQ(Member(mask, "attrs").serialize(), "{}");
  EXPECT_EQ(Member(mask, "sub_tensors").serialize(), "[]");

  const picojson::value& y = Element(outputs, 1);
  EXPECT_EQ(Str(Member(y, "dev_type")), "COMPND");
  EXPECT_EQ(Str(Member(Member(y, "info"), "format")), "FMT_NHWC");
  // A bytes attribute keeps its key with an empty string. The single-device reader writes "null"
  // for such an entry.
  EXPECT_EQ(Member(y, "attrs").serialize(), R"({"blob":""})");
}

// The address of each tensor-value table inside the caller's bytes: one
// table listed as an input and as an output gives one number.
TEST(YmxsReaderTest, VoidPtrIsTheTableAddress) {
  // These bytes must stay in place for the whole test: the description records addresses inside
  // this vector, and the expected ones are computed from the same buffer.
  const std::vector<uint8_t> bytes = testing::BuildContainerBytes(testing::SampleContainer());
  const picojson::value described = Describe(bytes);
  const Models& models = *GetModels(bytes.data());
  // Pointers become signed 64-bit numbers by way of uintptr_t, so that both sides of the
  // comparisons have the same type.
  const auto address = [](const void* table) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(table));
  };
  const picojson::value& inputs = Member(described, "input");
  const picojson::value& outputs = Member(described, "output");
  EXPECT_EQ(Int(Member(Element(inputs, 0), "void_ptr")), address(models.inputs()->Get(0)));
  EXPECT_EQ(Int(Member(Element(inputs, 1), "void_ptr")), address(models.inputs()->Get(1)));
  EXPECT_EQ(Int(Member(Element(outputs, 1), "void_ptr")), address(models.outputs()->Get(1)));
  // The first output refers to the same table as the first input, so no separate copy of the value
  // may show up. The next check makes sure that different tables do not share a number.
  EXPECT_EQ(Int(Member(Element(outputs, 0), "void_ptr")),
            Int(Member(Element(inputs, 0), "void_ptr")));
  EXPECT_NE(Int(Member(Element(outputs, 1), "void_ptr")),
            Int(Member(Element(inputs, 1), "void_ptr")));
}

// The cases run one step beyond the named values at both ends and through the gap at 3 and 4. A
// number without a name gives an empty string, not an error.
TEST(YmxsReaderTest, DeviceTypeNames) {
  const std::vector<std::pair<int32_t, const char*>> cases = {{-3, ""},      {-2, "PLACEHOLDER"},
                                                              {-1, "HOST"},  {0, "DEV0"},
                                                              {1, "DEV1"},   {2, "INNER_DEV"},
                                                              {3, ""},       {4, ""},
                                                              {5, "COMPND"}, {6, ""}};
  ContainerPlan plan;
  // The list is optional and starts absent, so it has to be created before the loop can append to
  // it.
  plan.inputs.emplace();
  for (const auto& [dev_type, name] : cases) {
    // Inputs refer to values by index. The size is taken before the value is appended, so it is
    // the index that value is about to receive: 0 for the first, 1 for the second.
    plan.inputs->push_back(plan.values.size());
    plan.values.push_back(TensorValuePlan{TensorPlan{}, dev_type, std::nullopt, std::nullopt});
  }
  const picojson::value described = DescribeContainer(plan);
  const picojson::value& inputs = Member(described, "input");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Str(Member(Element(inputs, i), "dev_type")), cases[i].second) << cases[i].first;
  }
}

TEST(YmxsReaderTest, AbsentTablesAndFields) {
  ContainerPlan plan;
  // This value has no info, device type or attributes. Its first sub-tensor has no fields at all,
  // while the second has an empty info table, so an absent table and an empty one can be compared.
  plan.values = {TensorValuePlan{
      std::nullopt, std::nullopt, std::nullopt,
      std::vector<SubTensorPlan>{{}, {TensorPlan{}, std::vector<int32_t>{-1, 7}, -4}}}};
  // With the value listed as an output alone, the input list stays absent and must still read as
  // an empty array.
  plan.outputs = std::vector<size_t>{0};
  const picojson::value described = DescribeContainer(plan);
  EXPECT_EQ(Member(described, "input").serialize(), "[]");
  EXPECT_EQ(Member(described, "info").serialize(), "{}");
  EXPECT_EQ(Member(described, "quant_info").serialize(), "{}");
  const picojson::value& value = Element(Member(described, "output"), 0);
  // The expected text comes from the same conversion applied to a missing table, so this
  // comparison alone could not reveal a wrong default. The literal check of "format" below ties it
  // to a fixed value.
  const std::string defaults =
      BinaryJsonReader::TensorInfoToJson(OrDefaults<TensorInfo>(nullptr)).serialize();
  EXPECT_EQ(Member(value, "info").serialize(), defaults);
  EXPECT_EQ(Str(Member(Member(value, "info"), "format")), "FMT_ND");
  const picojson::value& parts = Member(value, "sub_tensors");
  EXPECT_EQ(Member(Element(parts, 0), "info").serialize(), defaults);
  EXPECT_EQ(Member(Element(parts, 0), "rois").serialize(), "[]");
  EXPECT_EQ(Int(Member(Element(parts, 0), "dev_id")), 0);
  EXPECT_EQ(Ints(Member(Element(parts, 1), "rois")), (std::vector<int64_t>{-1, 7}));
  EXPECT_EQ(Int(Member(Element(parts, 1), "dev_id")), -4);
}

// Repeated keys resolve to the last entry, as in the model reader, but entries without readable
// text give an empty string. The expected text is in key order because picojson sorts object
// members.
TEST(YmxsReaderTest, AttributesKeepTheLastEntryOfAKey) {
  KeyValuePlan untyped;
  untyped.key = "untyped";
  KeyValuePlan odd_tag = KeyValuePlan::Text("odd_tag", "hidden");
  // The tag does not match the text stored with it, and the tag decides, so "hidden" stays out of
  // the result.
  odd_tag.value_type = 9;
  ContainerPlan plan;
  plan.metadata =
      std::vector<KeyValuePlan>{KeyValuePlan::Text("k", "first"), untyped, odd_tag,
                                KeyValuePlan::Bytes("k2", {1}), KeyValuePlan::Text("k", "second")};
  EXPECT_EQ(Member(DescribeContainer(plan), "info").serialize(),
            R"({"k":"second","k2":"","odd_tag":"","untyped":""})");
}

// The two rules pull in opposite directions. In the first block "a" is given as 1 and then 3, and
// 3 stays. The 4 from the second block comes too late, just as 6 does for "b", which keeps 2. "c"
// first occurs in the second block and is still added.
TEST(YmxsQuantInfoTest, FirstOperationWinsAcrossBlocksLastWithinOne) {
  const picojson::value quant =
      QuantInfoOf({FunctionBlock({Quant("a", 1), Quant("b", 2), Quant("a", 3)}),
                   FunctionBlock({Quant("a", 4), Quant("c", 5)}), FunctionBlock({Quant("b", 6)})});
  EXPECT_EQ(quant.get<picojson::object>().size(), 3u) << quant.serialize();
  EXPECT_EQ(Member(Member(quant, "a"), "scale").serialize(), "[3]");
  EXPECT_EQ(Member(Member(quant, "b"), "scale").serialize(), "[2]");
  EXPECT_EQ(Member(Member(quant, "c"), "scale").serialize(), "[5]");
}

// Only BlockStart operations whose BlockStartAttr is a Function block with a
// DevQuant contribute.
TEST(YmxsQuantInfoTest, OtherOperationsAndBlocksContributeNothing) {
  // Each quant list here uses a name of its own, so if one leaks into the result the printed
  // object tells which case let it through.
  SpecAttrPlan default_block = SpecAttrPlan::FunctionQuant({Quant("default", 1)});
  // Without a block type the schema default applies, and that is not Function.
  default_block.block_type.reset();
  SpecAttrPlan parallel_block = SpecAttrPlan::FunctionQuant({Quant("parallel", 1)});
  parallel_block.block_type = BlockType_Parallel;
  SpecAttrPlan dev_id_block;
  // A Function block that carries a device id in place of quant infos.
  dev_id_block.block_type = BlockType_Function;
  dev_id_block.dev_id = 1;
  SpecAttrPlan no_infos;
  no_infos.block_type = BlockType_Function;
  // Here the DevQuant table exists but its list is absent, so the reader must cope with a missing
  // list and not just a missing table.
  no_infos.dev_quant = true;
  // The operation says BlockStart while its attribute is tagged as another kind. The tag has to be
  // checked before the attribute is read as a BlockStartAttr, since reading one table type as
  // another would misinterpret its fields.
  const SpecAttrPlan mismatched_tag = SpecAttrPlan::Tagged(SpecAttr_SyncAttr);
  SpecAttrPlan unknown_type = SpecAttrPlan::FunctionQuant({Quant("unknown", 1)});
  unknown_type.block_type = 3;
  OperationPlan not_block_start = FunctionBlock({Quant("launch", 1)});
  // The attribute is a complete Function block, so the operation type is the sole reason to skip
  // it. The same holds for the next case, where the type is absent and its default is not
  // BlockStart.
  not_block_start.op_type = OpType_Launch;
  OperationPlan no_op_type = FunctionBlock({Quant("parallel_op", 1)});
  no_op_type.op_type.reset();
  const picojson::value quant = QuantInfoOf(
      {OperationPlan::BlockStart(default_block), OperationPlan::BlockStart(parallel_block),
       OperationPlan::BlockStart(dev_id_block), OperationPlan::BlockStart(no_infos),
       OperationPlan{OpType_BlockStart, mismatched_tag},
       OperationPlan{OpType_BlockStart, std::nullopt}, OperationPlan::BlockStart(unknown_type),
       not_block_start, no_op_type});
  EXPECT_EQ(quant.serialize(), "{}");
  // An operation list that is present but empty. The lines below repeat the check with the list
  // absent.
  EXPECT_EQ(QuantInfoOf({}).serialize(), "{}");
  ContainerPlan no_operations;
  EXPECT_EQ(Member(DescribeContainer(no_operations), "quant_info").serialize(), "{}");
}

// A reader used twice describes the second container on its own.
TEST(YmxsQuantInfoTest, ReusedReaderStartsAfresh) {
  ContainerPlan first;
  first.operations = std::vector<OperationPlan>{FunctionBlock({Quant("a", 1)})};
  ContainerPlan second;
  second.operations = std::vector<OperationPlan>{FunctionBlock({Quant("b", 2)})};
  const std::vector<uint8_t> first_bytes = testing::BuildContainerBytes(first);
  const std::vector<uint8_t> second_bytes = testing::BuildContainerBytes(second);
  YmxsReader reader;
  ASSERT_TRUE(reader.Parse(first_bytes.data(), first_bytes.size()));
  ASSERT_TRUE(reader.Parse(second_bytes.data(), second_bytes.size()));
  // The containers use different names on purpose: leftovers from the first would show up as an
  // additional "a", which checking "b" alone would not reveal.
  EXPECT_EQ(Member(reader.document_, "quant_info").get<picojson::object>().count("a"), 0u);
  EXPECT_EQ(Member(reader.document_, "quant_info").get<picojson::object>().count("b"), 1u);
}

// Parse may replace the document only after accepting the bytes. A refused call has to leave the
// earlier result as it was, not cleared or half filled.
TEST(YmxsReaderTest, ParseRefusesOtherBytesAndKeepsTheDocument) {
  YmxsReader reader;
  const std::vector<uint8_t> container = testing::BuildContainerBytes(testing::SampleContainer());
  ASSERT_TRUE(reader.Parse(container.data(), container.size()));
  // Kept as text, so that it is independent of later changes to the reader's own document.
  const std::string before = reader.document_.serialize();
  const std::vector<uint8_t> garbage(64, 0xEE);
  // The three refusals differ: enough bytes but no valid structure, no buffer at all, and a valid
  // container cut to 3 bytes, less than the 4-byte root offset a FlatBuffer starts with.
  EXPECT_FALSE(reader.Parse(garbage.data(), garbage.size()));
  EXPECT_FALSE(reader.Parse(nullptr, 0));
  EXPECT_FALSE(reader.Parse(container.data(), 3));
  EXPECT_EQ(reader.document_.serialize(), before);
}

}  // namespace
}  // namespace vorn::binary
