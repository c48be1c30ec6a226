/*
 * Checks which buffers the model and container verifiers accept and what the accessors return
 * afterwards: nesting depth, union members, absent fields and text output. The tests build a
 * buffer, verify it and then read it, since the generated accessors do not check bounds
 * themselves. The string termination cases overwrite one byte in a buffer that passed before and
 * expect it to be refused.
 */
#include <flatbuffers/idl.h>
#include <flatbuffers/util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model_fixture.h"
#include "vorn_raw_data.h"

namespace vorn::binary {
namespace {

using testing::BuildModel;
using testing::Bytes;
using testing::Finished;

// Root Model is depth 1 and each tensor description one more, so a chain of
// n descriptions reaches depth n + 1.
TEST(ModelVerifyTest, NestingIsLimitedToDepth64) {
  // The second value counts the descriptions below the input, so 62 makes 63 descriptions and
  // reaches depth 64. One more reaches 65 and must be refused.
  const Bytes deepest = BuildModel({testing::Bytes(8, 0), 62});
  EXPECT_TRUE(VerifyModelBuffer(deepest.data(), deepest.size()));
  const Bytes too_deep = BuildModel({testing::Bytes(8, 0), 63});
  EXPECT_FALSE(VerifyModelBuffer(too_deep.data(), too_deep.size()));
}

// Sets a metadata entry whose value is the string "abcd", or whose tag is
// `tag` over a table, and returns the finished model.
Bytes ModelWithValue(Value tag) {
  flatbuffers::FlatBufferBuilder fbb;
  auto key = fbb.CreateString("k");
  // A tag without a member still gets a real table as its value, so the offset is good and just
  // the tag is unknown.
  flatbuffers::Offset<void> value =
      tag == Value_string ? fbb.CreateString("abcd").Union() : CreateRawBytes(fbb).Union();
  KeyValueBuilder entry(fbb);
  entry.add_key(key);
  entry.add_value_type(tag);
  entry.add_value(value);
  auto entry_offset = entry.Finish();
  auto metadata = fbb.CreateVector(&entry_offset, 1);
  ModelBuilder model(fbb);
  model.add_metadata(metadata);
  fbb.Finish(model.Finish());
  return Finished(fbb);
}

// Overwrites the terminator of the only occurrence of `text`.
void Unterminate(Bytes& buf, const std::string& text) {
  // Takes one character more than the text, so the terminator is part of the search and a longer
  // string that merely starts with the text does not match.
  const std::string with_nul(text.c_str(), text.size() + 1);
  auto at = std::search(buf.begin(), buf.end(), with_nul.begin(), with_nul.end());
  // ASSERT_NE returns from this helper alone and needs it to return void. The caller would go on
  // with an unchanged buffer, and its own expectation would fail as well.
  ASSERT_NE(at, buf.end());
  // Index 4 for "abcd" is the terminator. The stored length stays 4, so a verifier that checks
  // just the length would miss the change.
  at[static_cast<std::ptrdiff_t>(text.size())] = 'x';
}

TEST(ModelVerifyTest, UnionTagsFollowTheUsualRule) {
  const Bytes text = ModelWithValue(Value_string);
  EXPECT_TRUE(VerifyModelBuffer(text.data(), text.size()));
  EXPECT_STREQ(GetModel(text.data())->metadata()->Get(0)->value_as_string()->c_str(), "abcd");

  // Above the highest member: valid, and no typed accessor answers.
  const Bytes unknown = ModelWithValue(static_cast<Value>(7));
  EXPECT_TRUE(VerifyModelBuffer(unknown.data(), unknown.size()));
  const KeyValue* entry = GetModel(unknown.data())->metadata()->Get(0);
  EXPECT_EQ(entry->value_as_string(), nullptr);
  EXPECT_EQ(entry->value_as_RawBytes(), nullptr);

  Bytes broken = text;
  Unterminate(broken, "abcd");
  EXPECT_FALSE(VerifyModelBuffer(broken.data(), broken.size()));
}

// The name is reached through two unions, from the operation to its BlockStartAttr and from there
// to DevQuant, so the refusal at the end shows that the verifier follows both.
TEST(ModelVerifyTest, ContainerQuantNamesMustBeTerminated) {
  flatbuffers::FlatBufferBuilder fbb;
  auto names = fbb.CreateVectorOfStrings({"abcd"});
  auto quant = CreateDevQuant(fbb, 1, 0, names);
  auto start = CreateBlockStartAttr(fbb, BlockType_Function, BlockDevAttr_DevQuant, quant.Union());
  auto op =
      CreateOperation(fbb, OpType_BlockStart, 0, 0, 0, SpecAttr_BlockStartAttr, start.Union());
  auto ops = fbb.CreateVector(&op, 1);
  ModelsBuilder models(fbb);
  models.add_operations(ops);
  fbb.Finish(models.Finish());
  Bytes buf = Finished(fbb);
  // Passing here first ties the later refusal to the one byte changed in between.
  ASSERT_TRUE(VerifyModelsBuffer(buf.data(), buf.size()));
  const Operation* read = GetModels(buf.data())->operations()->Get(0);
  ASSERT_NE(read->spec_attr_as_BlockStartAttr(), nullptr);
  // A typed accessor compares the stored tag first and returns null for another member, rather
  // than reading the table as the wrong type.
  EXPECT_EQ(read->spec_attr_as_LaunchAttr(), nullptr);
  EXPECT_NE(read->spec_attr_as_BlockStartAttr()->dev_attr_as_DevQuant(), nullptr);

  Unterminate(buf, "abcd");
  EXPECT_FALSE(VerifyModelsBuffer(buf.data(), buf.size()));
}

// Absent fields read as the defaults existing files rely on.
TEST(ModelVerifyTest, AbsentFieldsReadTheirDefaults) {
  flatbuffers::FlatBufferBuilder fbb;
  // The header gets its version alone, and the config and tensor tables stay empty, so the other
  // values read below come from defaults.
  ModelHeaderBuilder header_builder(fbb);
  header_builder.add_version(HeaderConst_VERSION);
  auto header = header_builder.Finish();
  auto config = ModelConfigBuilder(fbb).Finish();
  auto info = TensorInfoBuilder(fbb).Finish();
  auto inputs = fbb.CreateVector(&info, 1);
  ModelBuilder model(fbb);
  model.add_header(header);
  model.add_model_config(config);
  model.add_inputs(inputs);
  fbb.Finish(model.Finish());
  const Bytes buf = Finished(fbb);
  ASSERT_TRUE(VerifyModelBuffer(buf.data(), buf.size()));

  const Model* read = GetModel(buf.data());
  EXPECT_EQ(read->header()->magic(), HeaderConst_MAGIC);
  // The literal pins the value itself. The comparison above would still pass if the constant and
  // the field default changed together.
  EXPECT_EQ(uint64_t{HeaderConst_MAGIC}, 0x54756C76616B3338ULL);
  EXPECT_EQ(read->header()->version(), 20260120u);
  EXPECT_EQ(read->model_config()->tile_num(), 4);
  EXPECT_EQ(read->model_config()->batch_num(), 1);
  EXPECT_TRUE(read->model_config()->for_benchmark());
  EXPECT_FALSE(read->model_config()->pack_inout());
  const TensorInfo* input = read->inputs()->Get(0);
  EXPECT_EQ(input->format(), DataFormat_FMT_ND);
  EXPECT_EQ(input->mem_type(), DeviceType_DEV0);
  // Structs and vectors have no default value to fall back on and read as null, so a reader has to
  // check before using them.
  EXPECT_EQ(input->dtype(), nullptr);
  EXPECT_EQ(input->shape(), nullptr);
}

TEST(ModelVerifyTest, AbsentContainerFieldsReadTheirDefaults) {
  flatbuffers::FlatBufferBuilder fbb;
  auto value = TensorValueBuilder(fbb).Finish();
  auto values = fbb.CreateVector(&value, 1);
  auto op = OperationBuilder(fbb).Finish();
  auto ops = fbb.CreateVector(&op, 1);
  ModelsBuilder models(fbb);
  models.add_inputs(values);
  models.add_operations(ops);
  fbb.Finish(models.Finish());
  const Bytes buf = Finished(fbb);
  ASSERT_TRUE(VerifyModelsBuffer(buf.data(), buf.size()));
  const Models* read = GetModels(buf.data());
  // An operation without a stored type reads as Parallel but has no ParallelAttr. The type and the
  // attribute union are separate fields, so code that switches on the type must still check the
  // attribute for null.
  EXPECT_EQ(read->operations()->Get(0)->op_type(), OpType_Parallel);
  EXPECT_EQ(read->operations()->Get(0)->spec_attr_as_ParallelAttr(), nullptr);
  EXPECT_EQ(read->inputs()->Get(0)->dev_type(), DeviceType_DEV0);
  EXPECT_EQ(GetRawData(*read).data, nullptr);
}

// The FlatBuffers text generator reads a written model with the exported
// schema folder. The flatc command line refuses the string member of `Value`
// for JSON output, so text goes through the library's parser with C++ as the
// target language, which accepts it.
TEST(ModelVerifyTest, TextGeneratorReadsAWrittenModel) {
  const Bytes buf = BuildModel({Bytes(8, 7)});
  const std::string dir = VORN_SCHEMA_DIR;
  const std::string path = dir + "/vorn_model.fbs";
  std::string schema;
  ASSERT_TRUE(flatbuffers::LoadFile(path.c_str(), false, &schema));
  flatbuffers::IDLOptions options;
  options.lang_to_generate = flatbuffers::IDLOptions::kCpp;
  // Puts quotes round the field names, which the searches below depend on.
  options.strict_json = true;
  flatbuffers::Parser parser(options);
  // The parser walks this list until it meets the null pointer.
  const char* include_dirs[] = {dir.c_str(), nullptr};
  // Parsing must come before text generation, because the parser supplies the root type by which
  // the buffer is read.
  ASSERT_TRUE(parser.Parse(schema.c_str(), include_dirs, path.c_str())) << parser.error_;

  std::string json;
  ASSERT_TRUE(flatbuffers::GenerateText(parser, buf.data(), &json));
  EXPECT_NE(json.find("\"name\": \"fixture\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"kind\": 3"), std::string::npos) << json;
  // The text shows the field's stored 64-bit offset, not the bytes it leads to, so the expected
  // number is taken from the same buffer.
  EXPECT_NE(json.find("\"raw_data\": " + std::to_string(GetModel(buf.data())->raw_data())),
            std::string::npos)
      << json;

  // The fixture model has no metadata, so the string member needs a model of its own.
  const Bytes text = ModelWithValue(Value_string);
  ASSERT_TRUE(flatbuffers::GenerateText(parser, text.data(), &json));
  EXPECT_NE(json.find("\"value\": \"abcd\""), std::string::npos) << json;
}

}  // namespace
}  // namespace vorn::binary
