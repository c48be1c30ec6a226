// The description entry points: failures and their check lines, the file
// path, the text form, and what a call leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "model_info_testing.h"
#include "vorn/vorn_module.h"
#include "vorn_mmap.h"
#include "vorn_model_info.h"
#include "vorn_raw_data.h"
#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::binary {
namespace {

using testing::Member;
using tools::ModelPlan;
using tools::TensorPlan;

std::vector<uint8_t> SampleBytes(const std::string& name) {
  ModelPlan plan;
  EXPECT_EQ(tools::MakeSampleModel(name, &plan), OK);
  return testing::BuildModelBytes(plan);
}

class LoadModelInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORN_LOG_LEVEL", "4", 1);
    setenv("VORN_LOG_TAGS", "all", 1);
    capture_ = testing::CaptureLog();
  }

  bool Logged(const std::string& fragment) const { return capture_->Contains(fragment); }

  // The first address of the first line that holds `prefix` followed by a
  // range "0x<begin> - 0x<end>".
  std::optional<uint64_t> LoggedRangeBegin(const std::string& prefix) const {
    for (const std::string& message : capture_->Messages()) {
      const size_t at = message.find(prefix);
      if (at != std::string::npos) {
        return std::stoull(message.substr(at + prefix.size()), nullptr, 16);
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<testing::LogCapture> capture_;
};

TEST_F(LoadModelInfoTest, NullDataFailsTheDataCheck) {
  EXPECT_EQ(LoadModelInfoFromMem(nullptr, 100), "");
  EXPECT_TRUE(Logged("'data' FAILED! [Status: 0]"));
  EXPECT_FALSE(Logged("no model info"));
}

TEST_F(LoadModelInfoTest, BytesThatAreNoModelGiveNoModelInfo) {
  const std::vector<uint8_t> model = SampleBytes("add");
  std::vector<uint8_t> garbage(256, 0xA5);
  std::vector<uint8_t> truncated(model.begin(), model.begin() + model.size() / 2);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"zero length", {}},        {"one byte", {4}},
      {"three bytes", {4, 0, 0}}, {"garbage", garbage},
      {"truncated", truncated},   {"root past the end", {0xF0, 0, 0, 0, 0, 0, 0, 0}}};
  for (const auto& [what, bytes] : cases) {
    capture_->Clear();
    const uint8_t dummy = 0;
    EXPECT_EQ(LoadModelInfoFromMem(bytes.empty() ? &dummy : bytes.data(), bytes.size()), "")
        << what;
    EXPECT_TRUE(Logged("'dump_jo.size() > 0' FAILED! [Status: 0] no model info")) << what;
  }
}

TEST_F(LoadModelInfoTest, MissingFile) {
  const std::string path = testing::TempFile("missing.ymx");
  EXPECT_EQ(LoadModelInfoFromFile(path), "");
  EXPECT_TRUE(
      Logged("'std::filesystem::exists(filename)' FAILED! [Status: 0] File not exist : " + path));
}

TEST_F(LoadModelInfoTest, FileThatCannotBeMapped) {
  const std::string empty = testing::TempFile("empty.ymx");
  testing::WriteFile(empty, {});
  EXPECT_EQ(LoadModelInfoFromFile(empty), "");
  EXPECT_TRUE(Logged("'file.Init(filename)' FAILED! [Status: 0]"));
  std::filesystem::remove(empty);

  capture_->Clear();
  EXPECT_EQ(LoadModelInfoFromFile(::testing::TempDir()), "");
  EXPECT_TRUE(Logged("'file.Init(filename)' FAILED! [Status: 0]"));
}

// A name component longer than the system allows makes the existence test
// itself fail; that error is the caller's.
TEST_F(LoadModelInfoTest, FailingExistenceTestThrows) {
  const std::string path = ::testing::TempDir() + std::string(300, 'n') + "/model.ymx";
  EXPECT_THROW(LoadModelInfoFromFile(path), std::filesystem::filesystem_error);
}

// The file is mapped in lazy mode for the call only: its range is out of the
// registry again when the call returns, so the weight loader can never take
// later memory at those addresses for file pages.
TEST_F(LoadModelInfoTest, FileIsDescribedLikeItsBytesAndLeavesNoLazyRange) {
  const std::vector<uint8_t> bytes = SampleBytes("noop");
  const std::string path = testing::TempFile("noop.ymx");
  testing::WriteFile(path, bytes);
  const std::string from_file = LoadModelInfoFromFile(path);
  EXPECT_EQ(from_file, LoadModelInfoFromMem(bytes.data(), bytes.size()));
  EXPECT_NE(from_file, "");
  EXPECT_TRUE(Logged("[MMAP] mmap file " + path + " is_lazy_memory true"));
  const std::optional<uint64_t> begin = LoggedRangeBegin("Adding address range: ");
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ(LoggedRangeBegin("Removing address range: "), begin);
  EXPECT_FALSE(IsLazyAddress(*begin));
  std::filesystem::remove(path);
}

TEST_F(LoadModelInfoTest, ContainerFileIsDescribed) {
  const std::vector<uint8_t> bytes = testing::BuildContainerBytes(testing::SampleContainer());
  const std::string path = testing::TempFile("sample.ymxs");
  testing::WriteFile(path, bytes);
  const picojson::value described = testing::ParseDescription(LoadModelInfoFromFile(path));
  EXPECT_TRUE(Member(described, "mem_usage").is<picojson::null>());
  EXPECT_EQ(Member(described, "input").get<picojson::array>().size(), 2u);
  std::filesystem::remove(path);
}

// The public entry points answer with the same text as the readers behind
// them, for a file, for bytes and for bytes that hold no model.
TEST_F(LoadModelInfoTest, ModuleEntryPointsDescribeLikeTheReaders) {
  const std::vector<uint8_t> bytes = SampleBytes("add");
  const std::string path = testing::TempFile("add.ymx");
  testing::WriteFile(path, bytes);
  const std::string described = LoadModelInfoFromMem(bytes.data(), bytes.size());
  EXPECT_NE(described, "");
  EXPECT_EQ(Module::LoadModelInfo(bytes.data(), bytes.size()), described);
  EXPECT_EQ(Module::LoadModelInfo(path), described);
  const std::vector<uint8_t> noise(256, 0x5A);
  EXPECT_EQ(Module::LoadModelInfo(noise.data(), noise.size()), "");
  std::filesystem::remove(path);
}

// Prettified picojson: members sorted, two blanks per level, empty arrays
// and objects closed on their line, one line break at the end.
TEST_F(LoadModelInfoTest, TextForm) {
  ModelPlan plan = ModelPlan::Basic("m");
  plan.model_config.reset();
  plan.Input(TensorPlan::Nd("x", tools::dtype::kFloat32, {2}))
      .Workspace(100)
      .Quant(tools::QuantInfoPlan::PerTensor("x", 0.1f, 0));
  const std::vector<uint8_t> bytes = testing::BuildModelBytes(plan);
  const std::string expected = R"({
  "info": {
    "args_num": 0,
    "batch_num": 1,
    "core_num": 0,
    "name": "m",
    "pack_inout": "false",
    "tile_num": 4,
    "version": 20260120
  },
  "input": [
    {
      "block_layout": [],
      "dtype": "FLOAT32",
      "format": "FMT_ND",
      "name": "x",
      "shape": [
        2
      ],
      "stride": []
    }
  ],
  "mem_usage": {
    "inout": [
      8
    ],
    "kernel": 0,
    "total": 192,
    "weights": 0,
    "workspace": [
      128
    ]
  },
  "output": [],
  "quant_info": {
    "x": {
      "block_shape": [],
      "max": 0,
      "min": 0,
      "scale": [
        0.10000000149011612
      ],
      "zero_point": [
        0
      ]
    }
  }
}
)";
  EXPECT_EQ(LoadModelInfoFromMem(bytes.data(), bytes.size()), expected);
}

// A root table without fields verifies as a model and as a container; the
// single-device reader answers first.
TEST_F(LoadModelInfoTest, SingleDeviceReaderIsTriedFirst) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(ModelBuilder(fbb).Finish());
  const std::vector<uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  ASSERT_TRUE(VerifyModelsBuffer(bytes.data(), bytes.size()));
  const picojson::value described = testing::Describe(bytes);
  EXPECT_TRUE(Member(described, "mem_usage").is<picojson::object>());
  EXPECT_EQ(Member(Member(described, "info"), "tile_num").serialize(), "4");
}

// Bytes off an 8-byte boundary are described exactly as aligned ones.
TEST_F(LoadModelInfoTest, UnalignedBytes) {
  const std::vector<uint8_t> bytes = SampleBytes("add_raw");
  const std::string aligned = LoadModelInfoFromMem(bytes.data(), bytes.size());
  ASSERT_NE(aligned, "");
  for (size_t shift = 1; shift < 8; ++shift) {
    std::vector<uint64_t> storage(bytes.size() / 8 + 2);
    uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + shift;
    std::memcpy(at, bytes.data(), bytes.size());
    EXPECT_EQ(LoadModelInfoFromMem(at, bytes.size()), aligned) << shift;
  }
}

TEST_F(LoadModelInfoTest, ConcurrentCallsAgree) {
  const std::vector<uint8_t> bytes = SampleBytes("yuv_copy");
  const std::string path = testing::TempFile("yuv_copy.ymx");
  testing::WriteFile(path, bytes);
  const std::string expected = LoadModelInfoFromMem(bytes.data(), bytes.size());
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        results[i] = i % 2 == 0 ? LoadModelInfoFromFile(path)
                                : LoadModelInfoFromMem(bytes.data(), bytes.size());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vorn::binary
