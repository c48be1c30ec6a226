/*
 * Checks which serialized models a ModelManager accepts and what can be read from it afterwards. A
 * typical test shapes a ModelPlan, Build turns it into bytes, the fixture's Load hands them to the
 * manager, and the checks look at the status, the name maps, the metadata strings and the captured
 * log. The manager keeps pointers into the byte buffer, so the fixture owns both and the buffer
 * must stay unchanged until the checks are done. Table-driven suites run one body over many
 * header, metadata or damage cases. A refusal is checked in the log as well as in the status,
 * because different causes give the same status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "vorn_binary.h"
#include "vorn_tools/model_writer.h"

namespace vorn::binary {
namespace {

using tools::KeyValuePlan;
using tools::ModelPlan;
using tools::TensorPlan;

// Serializes a plan. The check is EXPECT and not ASSERT because gtest's ASSERT macros need a
// function returning void; after a failure the test goes on with whatever bytes were produced.
std::vector<uint8_t> Build(const ModelPlan& plan) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::BuildModel(plan, &bytes, &error), OK) << error;
  return bytes;
}

// The tests look tensors up by name and index, so one fixed type and shape serves for all of them.
TensorPlan Tensor(const std::string& name) {
  return TensorPlan::Nd(name, tools::dtype::kInt8, {1, 4});
}

// Gives each test a new manager, buffer and log capture. Members are destroyed in reverse order,
// so manager_ goes before the bytes_ it points into.
class ModelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument lets these values replace inherited ones, so log checks do not depend on
    // the caller's environment. They stay set for the rest of the process.
    setenv("VORN_LOG_LEVEL", "4", 1);
    setenv("VORN_LOG_TAGS", "all", 1);
    capture_ = testing::CaptureLog();
  }

  // Stores the bytes in the fixture before loading, since the manager refers to them later. A
  // second call replaces the old buffer first, so pointers taken from the previous model must not
  // be used after it.
  Status Load(const ModelPlan& plan) {
    bytes_ = Build(plan);
    return manager_.Load(bytes_.data(), bytes_.size());
  }

  // Matches a fragment anywhere in a message; a test that needs the exact text compares against
  // Messages() instead.
  bool Logged(const std::string& fragment) const { return capture_->Contains(fragment); }

  std::shared_ptr<testing::LogCapture> capture_;
  std::vector<uint8_t> bytes_;
  ModelManager manager_;
};

struct HeaderCase {
  const char* name;
  // An empty optional here drops the whole header table, while an empty optional inside HeaderPlan
  // drops just that field.
  std::optional<tools::HeaderPlan> header;
  Status status;
  const char* line;  // expected fragment, nullptr: none
};

// gtest finds this by argument-dependent lookup and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ModelHeaderTest : public ModelManagerTest,
                        public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ModelHeaderTest, MagicAndVersion) {
  const HeaderCase& c = GetParam();
  ModelPlan plan = ModelPlan::Basic("net");
  plan.header = c.header;
  plan.Input(Tensor("x"));
  EXPECT_EQ(Load(plan), c.status);
  // The expected status also decides the rest: an accepted model has its one input registered, a
  // refused one has none.
  EXPECT_EQ(manager_.IsInitted(), c.status == OK);
  EXPECT_EQ(manager_.GetInputMap().size(), c.status == OK ? 1u : 0u);
  // Holds for refused models too: the model pointer is set before the header is judged and stays
  // set after a refusal.
  EXPECT_EQ(manager_.GetModel(), GetModel(bytes_.data()));
  if (c.line != nullptr) {
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  // Load reports UNINITIALIZED for the failed step, whereas calling CheckAndInit directly gives
  // its own status, INVALID_ARGUMENT.
  if (c.status != OK) {
    EXPECT_TRUE(Logged("'CheckAndInit() == vorn::Status::OK' FAILED!"));
    EXPECT_EQ(manager_.CheckAndInit(), INVALID_ARGUMENT);
  }
}

// The two header fields are treated differently. A missing magic is accepted and only a wrong one
// is refused, while a missing version reads as 0 and so fails the comparison with 20260120. The
// lambda turns each case name into the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Headers, ModelHeaderTest,
    ::testing::Values(
        HeaderCase{"Right", tools::HeaderPlan{}, OK, "model_->header()->version() = 20260120"},
        HeaderCase{"MagicAbsent", tools::HeaderPlan{std::nullopt, tools::kModelVersion}, OK,
                   nullptr},
        HeaderCase{"WrongMagic", tools::HeaderPlan{0x1234abcd, tools::kModelVersion}, UNINITIALIZED,
                   "Model magic mismatch: expected 0x54756c76616b3338, got 0x1234abcd"},
        HeaderCase{"WrongVersion", tools::HeaderPlan{tools::kModelMagic, 20250101}, UNINITIALIZED,
                   "Model version mismatch: expected 20260120, got 20250101"},
        HeaderCase{"VersionAbsent", tools::HeaderPlan{tools::kModelMagic, std::nullopt},
                   UNINITIALIZED, "Model version mismatch: expected 20260120, got 0"},
        HeaderCase{"HeaderAbsent", std::nullopt, UNINITIALIZED, "the model has no header"}),
    [](const auto& info) { return std::string(info.param.name); });

// The size is judged before the pointer is stored: sizes 0 and 1 leave GetModel() null. A null
// pointer with a plausible size passes that first check and fails on the model instead, with a
// different status.
TEST_F(ModelManagerTest, LoadSizeAndNullData) {
  bytes_ = Build(ModelPlan::Basic("net"));
  EXPECT_EQ(manager_.Load(bytes_.data(), 0), INVALID_ARGUMENT);
  EXPECT_EQ(manager_.Load(bytes_.data(), 1), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'size > sizeof(vorn::binary::Model)' FAILED!"));
  EXPECT_EQ(manager_.GetModel(), nullptr);
  EXPECT_EQ(manager_.Load(nullptr, 64), UNINITIALIZED);
  EXPECT_TRUE(Logged("'model_' FAILED!"));
  // The size only has to exceed the empty table; the caller verified the bytes.
  EXPECT_EQ(manager_.Load(bytes_.data(), 2), OK);
  EXPECT_EQ(manager_.GetData(), bytes_.data());
  EXPECT_EQ(manager_.GetSize(), 2u);
}

struct BuildInfoCase {
  const char* name;
  // An empty optional means no metadata vector at all; an empty vector is present and still gives
  // a build line.
  std::optional<std::vector<KeyValuePlan>> metadata;
  const char* line;  // nullptr: no build line
};

void PrintTo(const BuildInfoCase& c, std::ostream* os) { *os << c.name; }

class BuildInfoTest : public ModelManagerTest,
                      public ::testing::WithParamInterface<BuildInfoCase> {};

// The build text is put together while walking the metadata, so entry order shows in the result.
// The hash contributes "1a2b(" and the status "dirty)", which read "1a2b(dirty)" in one order and
// "dirty)1a2b(" in the other.
TEST_P(BuildInfoTest, BuildTextInMetadataOrder) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.metadata = GetParam().metadata;
  ASSERT_EQ(Load(plan), OK);
  if (GetParam().line == nullptr) {
    EXPECT_FALSE(Logged("BuildInfo"));
  } else {
    const auto messages = capture_->Messages();
    // Compares whole messages, because the bare prefix expected for models without these keys is
    // also contained in every longer build line.
    EXPECT_NE(std::find(messages.begin(), messages.end(), GetParam().line), messages.end())
        << ::testing::PrintToString(messages);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BuildInfoTest,
    ::testing::Values(
        BuildInfoCase{"HashFirst",
                      {{KeyValuePlan::Text("commit_hash", "1a2b"),
                        KeyValuePlan::Text("git_status", "dirty")}},
                      "Model net BuildInfo: 1a2b(dirty)"},
        BuildInfoCase{"StatusFirst",
                      {{KeyValuePlan::Text("git_status", "dirty"),
                        KeyValuePlan::Text("commit_hash", "1a2b")}},
                      "Model net BuildInfo: dirty)1a2b("},
        BuildInfoCase{"OtherKeysOnly",
                      {{KeyValuePlan::Text("target", "rb6"), KeyValuePlan::Bytes("blob", {1, 2})}},
                      "Model net BuildInfo: "},
        BuildInfoCase{"EmptyList", std::vector<KeyValuePlan>{}, "Model net BuildInfo: "},
        BuildInfoCase{"NoMetadata", std::nullopt, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated key keeps its last entry, both in the strings and in the key map. The five entries
// have four distinct keys, and custom_msg resolves to index 3, not 0.
TEST_F(ModelManagerTest, MetadataStringsAndKeyMap) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.metadata = std::vector<KeyValuePlan>{
      KeyValuePlan::Text("custom_msg", "first"), KeyValuePlan::Text("target", "rb6"),
      KeyValuePlan::Text("compatibility_version", "cv1"), KeyValuePlan::Text("custom_msg", "last"),
      KeyValuePlan::Bytes("blob", {7})};
  ASSERT_EQ(Load(plan), OK);
  EXPECT_EQ(manager_.GetCustomMsg(), "last");
  EXPECT_EQ(manager_.GetTarget(), "rb6");
  EXPECT_EQ(manager_.GetCompatibilityVersion(), "cv1");
  const KeyValueMap& metadata = manager_.GetMetadata();
  // Pointer equality: the map refers to the vector inside the model buffer and does not copy it.
  EXPECT_EQ(metadata.entries_, manager_.GetModel()->metadata());
  EXPECT_EQ(metadata.by_key_.size(), 4u);
  EXPECT_EQ(metadata.by_key_.at("custom_msg"), manager_.GetModel()->metadata()->Get(3));
  EXPECT_EQ(metadata.FindString("custom_msg")->str(), "last");
  // FindString gives null for an entry that exists but holds bytes, so null does not prove that
  // the key is absent; Find makes that distinction.
  EXPECT_EQ(metadata.FindString("blob"), nullptr);
  EXPECT_NE(metadata.Find("blob"), nullptr);
  EXPECT_EQ(metadata.Find("absent"), nullptr);
}

TEST_F(ModelManagerTest, KeyValueMapOfNullVectorIsEmpty) {
  const KeyValueMap map(nullptr);
  EXPECT_TRUE(map.by_key_.empty());
  EXPECT_EQ(map.Find("target"), nullptr);
}

TEST_F(ModelManagerTest, NoTargetLeavesTheStringsEmpty) {
  ASSERT_EQ(Load(ModelPlan::Basic("net").Meta("custom_msg", "hello")), OK);
  EXPECT_EQ(manager_.GetCustomMsg(), "hello");
  EXPECT_EQ(manager_.GetTarget(), "");
  EXPECT_EQ(manager_.GetCompatibilityVersion(), "");
}

// Lists are walked in order and a later name overwrites an earlier one, so two inputs called "x"
// leave the single pair x to 1. Each list has its own map, which is why the output name "y" is not
// found among the inputs and gives -1.
TEST_F(ModelManagerTest, NameMapsKeepTheLaterIndexOfADuplicate) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.Inputs({Tensor("x"), Tensor("x")});
  plan.Outputs({Tensor("y"), Tensor("z"), Tensor("w")});
  plan.Quant(tools::QuantInfoPlan::PerTensor("z", 0.5f, 0.f));
  plan.Quant(tools::QuantInfoPlan::PerTensor("x", 0.25f, 1.f));
  ASSERT_EQ(Load(plan), OK);
  EXPECT_EQ(manager_.GetInputMap(), (NameIndexMap{{"x", 1}}));
  EXPECT_EQ(manager_.GetOutputMap(), (NameIndexMap{{"y", 0}, {"z", 1}, {"w", 2}}));
  EXPECT_EQ(manager_.GetQuantInfoMap(), (NameIndexMap{{"z", 0}, {"x", 1}}));
  EXPECT_EQ(manager_.GetInputIndex("x"), 1);
  EXPECT_EQ(manager_.GetOutputIndex("w"), 2);
  EXPECT_EQ(manager_.GetQuantInfoIndex("z"), 0);
  EXPECT_EQ(manager_.GetInputIndex("y"), -1);
  // The count is the size of the map after duplicates have merged, 1 here, not the length of the
  // list, which is 2.
  EXPECT_TRUE(Logged("[VORN] Registered 1 inputs"));
  EXPECT_TRUE(Logged("[VORN] Registered 3 outputs"));
  EXPECT_TRUE(Logged("[VORN] Registered 2 quant infos"));
  EXPECT_TRUE(Logged("[VORN] CheckAndInit done, model: net"));
}

// The lists, the metadata and the model name are all optional. Leaving them out gives empty maps
// and a placeholder name in the log, not a refusal.
TEST_F(ModelManagerTest, AbsentListsReadAsEmpty) {
  ModelPlan plan = ModelPlan::Basic("net");
  plan.name.reset();
  plan.kernels.reset();
  plan.weights.reset();
  plan.workspaces.reset();
  plan.inputs.reset();
  plan.outputs.reset();
  plan.quant_infos.reset();
  plan.metadata.reset();
  ASSERT_EQ(Load(plan), OK);
  EXPECT_TRUE(manager_.GetInputMap().empty());
  EXPECT_TRUE(manager_.GetOutputMap().empty());
  EXPECT_TRUE(manager_.GetQuantInfoMap().empty());
  EXPECT_TRUE(manager_.GetMetadata().by_key_.empty());
  EXPECT_TRUE(Logged("[VORN] Registered 0 inputs"));
  EXPECT_TRUE(Logged("[VORN] CheckAndInit done, model: <unnamed>"));
}

struct MissingCase {
  const char* name;
  // Damages an otherwise loadable plan in one place. A plain function pointer is enough because
  // the lambdas capture nothing.
  void (*spoil)(ModelPlan&);
  const char* line;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingPieceTest : public ModelManagerTest,
                         public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingPieceTest, RefusedBeforeAnythingIsRead) {
  // Gives the plan one input, one output, one quant info and a metadata entry, so that the
  // spoilers can index element 0 and append to metadata without checking.
  ModelPlan plan = ModelPlan::Basic("net").Target("rb6");
  plan.Input(Tensor("x")).Output(Tensor("y")).Quant(tools::QuantInfoPlan::PerTensor("x", 1, 0));
  GetParam().spoil(plan);
  bytes_ = Build(plan);
  manager_.Load(bytes_.data(), bytes_.size());
  EXPECT_FALSE(manager_.IsInitted());
  EXPECT_EQ(manager_.CheckAndInit(), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged(GetParam().line)) << GetParam().line;
  // The plan did carry the target "rb6", so an empty string shows that validation finished before
  // any metadata was taken over.
  EXPECT_EQ(manager_.GetTarget(), "");
  EXPECT_TRUE(manager_.GetInputMap().empty());
}

// The last three cases append to metadata that already holds a valid target. In TargetAsBytes the
// good entry comes first and the bad duplicate still causes refusal, so every entry with a known
// key is checked, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Pieces, MissingPieceTest,
    ::testing::Values(
        MissingCase{"ModelConfig", [](ModelPlan& s) { s.model_config.reset(); },
                    "the model has no model_config"},
        MissingCase{"InputName", [](ModelPlan& s) { (*s.inputs)[0].name.reset(); },
                    "input 0 has no name"},
        MissingCase{"OutputName", [](ModelPlan& s) { (*s.outputs)[0].name.reset(); },
                    "output 0 has no name"},
        MissingCase{"QuantName", [](ModelPlan& s) { (*s.quant_infos)[0].name.reset(); },
                    "quant info 0 has no name"},
        MissingCase{"TargetAsBytes",
                    [](ModelPlan& s) { s.metadata->push_back(KeyValuePlan::Bytes("target", {1})); },
                    "metadata target is not a string"},
        MissingCase{"CommitHashWithoutValue",
                    [](ModelPlan& s) {
                      // A key with neither a value nor a value type.
                      KeyValuePlan entry;
                      entry.key = "commit_hash";
                      s.metadata->push_back(entry);
                    },
                    "metadata commit_hash is not a string"},
        MissingCase{"CustomMsgUnknownTag",
                    [](ModelPlan& s) {
                      KeyValuePlan entry = KeyValuePlan::Text("custom_msg", "x");
                      // The string stays in place and only the type tag changes, so it is the tag
                      // that decides whether the entry counts as a string.
                      entry.value_type = 7;
                      s.metadata->push_back(entry);
                    },
                    "metadata custom_msg is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the keys the manager reads as strings have to be strings. The keyless entry is left out of
// the key map, which therefore holds target and weights_digest: 2 entries out of 3.
TEST_F(ModelManagerTest, EntriesWithoutKeyAndOtherNonStringsAreIgnored) {
  ModelPlan plan = ModelPlan::Basic("net").Target("rb6");
  KeyValuePlan keyless = KeyValuePlan::Text("", "v");
  keyless.key.reset();
  plan.metadata->push_back(keyless);
  plan.metadata->push_back(KeyValuePlan::Bytes("weights_digest", {1, 2, 3}));
  ASSERT_EQ(Load(plan), OK);
  EXPECT_EQ(manager_.GetTarget(), "rb6");
  EXPECT_EQ(manager_.GetMetadata().by_key_.size(), 2u);
}

// Nothing may carry over between loads: the second model has no target or message, so the values
// from the first must be gone, and a failed load has to clear the maps as well.
TEST_F(ModelManagerTest, LoadingAgainReflectsOnlyTheNewModel) {
  ModelPlan first = ModelPlan::Basic("first").Target("rb6").Meta("custom_msg", "hello");
  first.Input(Tensor("a"));
  ASSERT_EQ(Load(first), OK);

  ModelPlan second = ModelPlan::Basic("second");
  second.Input(Tensor("b"));
  ASSERT_EQ(Load(second), OK);
  EXPECT_EQ(manager_.GetTarget(), "");
  EXPECT_EQ(manager_.GetCustomMsg(), "");
  EXPECT_EQ(manager_.GetInputMap(), (NameIndexMap{{"b", 0}}));

  ModelPlan broken = ModelPlan::Basic("broken");
  broken.header->version = 1;
  EXPECT_EQ(Load(broken), UNINITIALIZED);
  EXPECT_FALSE(manager_.IsInitted());
  EXPECT_TRUE(manager_.GetInputMap().empty());
  // The refused buffer is still the current one, although nothing was registered from it.
  EXPECT_EQ(manager_.GetData(), bytes_.data());

  // Loads a good model again so that the null load below has a filled input map and a model
  // pointer to clear.
  ASSERT_EQ(Load(second), OK);
  EXPECT_EQ(manager_.Load(nullptr, 64), UNINITIALIZED);
  EXPECT_FALSE(manager_.IsInitted());
  EXPECT_EQ(manager_.GetModel(), nullptr);
  EXPECT_TRUE(manager_.GetInputMap().empty());
}

// Without a loaded model ReadBuildInfo logs no build line, and initialisation is still refused
// afterwards.
TEST_F(ModelManagerTest, ReadBuildInfoAloneIsSafe) {
  ModelManager empty;
  empty.ReadBuildInfo();
  EXPECT_EQ(empty.CheckAndInit(), INVALID_ARGUMENT);
  EXPECT_FALSE(Logged("BuildInfo"));
}

}  // namespace
}  // namespace vorn::binary
