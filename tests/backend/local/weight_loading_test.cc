/*
 * Follows weight bytes from the model to the device and checks which are copied, shared or
 * refused, and that the address array on the device matches the host's. Most tests load one or
 * more models through a weight manager they hold themselves, because sharing and leftover records
 * show only when a later load meets the same manager. Whether a copy took place is read from the
 * log, whose lines add up over a test unless it clears them. Failed loads must leave the manager
 * as if they had never been tried. The last tests cover lazy file mapping, constant dumps and
 * upload profiling.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "local_fixture.h"
#include "scratch_dir.h"
#include "vorn_buffer_impl.h"
#include "vorn_mmap.h"
#include "vorn_profiler.h"
#include "vorn_tools/model_writer.h"

namespace vorn::testing {
namespace {

// Logged once per weight, so counting these fragments counts the weights that were uploaded or
// found already present.
constexpr const char* kCopied = "Weight copy performed";
constexpr const char* kSkipped = "Weight copy skipped";

// Carries no bytes of its own, but its record claims the given size and offset, so a plan can
// point beyond the data of its section.
tools::WeightPlan Sized(const std::string& name, uint64_t size, uint64_t offset) {
  tools::WeightPlan weight = tools::WeightPlan::Of(name, {});
  weight.size_override = size;
  weight.offset_override = offset;
  return weight;
}

// Takes a copy, so the caller's weight keeps its unstripped form for later comparison.
tools::WeightPlan Stripped(tools::WeightPlan weight) {
  weight.stripped = true;
  return weight;
}

class WeightLoadingTest : public LocalBackendTest {
 protected:
  // The bytes of the uploaded weights at their addresses, and the address
  // array on the device.
  void ExpectOnDevice(const FakeLocalBackend& backend,
                      const std::vector<std::vector<uint8_t>>& weights) {
    // Fatal on purpose: the loop indexes weight_host_ by the expected count and would run past its
    // end if the array were shorter.
    ASSERT_EQ(backend.weight_host_.size(), weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
      // A weight of size zero has address 0, so there is nothing on the device to read back.
      if (!weights[i].empty()) {
        EXPECT_EQ(ReadDevice(backend.weight_host_[i], weights[i].size()), weights[i])
            << "weight " << i;
      }
    }
    Buffer weight_buf = backend.weight_buf_;
    std::vector<uint8_t> words(backend.weight_host_.size() * sizeof(uint64_t));
    // The words are compared as raw bytes, eight per address in host order, so two weights make 16
    // bytes.
    std::memcpy(words.data(), backend.weight_host_.data(), words.size());
    EXPECT_EQ(ReadDevice(GET_PHYSICAL_ADDR(weight_buf), words.size()), words);
  }
};

TEST_F(WeightLoadingTest, WeightOrderAndWhereTheBytesAre) {
  // Lengths and seeds all differ, so weights that were swapped or cut short cannot match each
  // other's bytes.
  const tools::WeightPlan a = ByteWeight("a", 100, 1);
  const tools::WeightPlan b = ByteWeight("b", 64, 7);
  const tools::WeightPlan r = ByteWeight("r", 33, 3);
  const tools::WeightPlan skipped = ByteWeight("skipped", 40, 9);
  struct Case {
    const char* name;
    std::vector<tools::WeightSectionPlan> sections;
    std::vector<std::vector<uint8_t>> uploaded;
  };
  // The address order follows the sections as the plan lists them, then the weights within each.
  // The third case therefore expects r before a and b although r's kind has the higher number, and
  // the section between them leaves no gap.
  const std::vector<Case> cases = {
      {"kind 0 from the section's data",
       {tools::WeightSectionPlan::InData({a, b})},
       {a.bytes, b.bytes}},
      {"kind 3 from raw_data", {tools::WeightSectionPlan::InRawData({r})}, {r.bytes}},
      {"kinds 0 and 3 side by side, kind 4 left out",
       {tools::WeightSectionPlan::InRawData({r}), tools::WeightSectionPlan::NotUploaded({skipped}),
        tools::WeightSectionPlan::InData({a, b})},
       {r.bytes, a.bytes, b.bytes}},
  };
  for (const Case& c : cases) {
    tools::ModelPlan plan = LocalModel("weights");
    for (const tools::WeightSectionPlan& section : c.sections) {
      plan.Weights(section);
    }
    Status status = Status::ERR_UNDEFINED;
    std::unique_ptr<FakeLocalBackend> backend = InitBackend(plan, &status);
    ASSERT_EQ(status, Status::OK) << c.name;
    ExpectOnDevice(*backend, c.uploaded);
  }
}

TEST_F(WeightLoadingTest, OnlyANotUploadedSectionRequestsNothing) {
  Status status = Status::ERR_UNDEFINED;
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeLocalBackend> backend = InitBackend(
      LocalModel("none").Weights(tools::WeightSectionPlan::NotUploaded({ByteWeight("w", 8, 0)})),
      &status, weight_manager);
  ASSERT_EQ(status, Status::OK);
  EXPECT_TRUE(backend->weight_host_.empty());
  // With no address to store, the array buffer is never created, which is the state this status
  // stands for.
  EXPECT_EQ(backend->weight_buf_.GetInitStatus(), Status::UNINITIALIZED);
  EXPECT_TRUE(weight_manager->GetMemBlocks().empty());
  EXPECT_TRUE(Logged("Weight pointer array copy skipped: no physical addresses to copy"));
}

TEST_F(WeightLoadingTest, AnIdenticalModelThroughTheSameManagerCopiesNothing) {
  const tools::ModelPlan plan = LocalModel("shared").Weights(
      tools::WeightSectionPlan::InData({ByteWeight("a", 100, 1), ByteWeight("b", 10, 2)}));
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> first = InitBackend(plan, &status, shared);
  ASSERT_EQ(status, Status::OK);
  EXPECT_EQ(CountLogged(kCopied), 2U);
  std::unique_ptr<FakeLocalBackend> second = InitBackend(plan, &status, shared);
  ASSERT_EQ(status, Status::OK);
  // The count runs over the whole test, so an unchanged 2 means the second load copied nothing;
  // both of its weights appear as skipped instead.
  EXPECT_EQ(CountLogged(kCopied), 2U);
  EXPECT_EQ(CountLogged(kSkipped), 2U);
  EXPECT_EQ(second->weight_host_, first->weight_host_);
}

// The two weights differ in name and in section kind but have equal bytes, so neither name nor
// kind takes part in the match.
TEST_F(WeightLoadingTest, EqualWeightsOfOneModelShareOneAddressAndOneCopy) {
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> backend =
      InitBackend(LocalModel("twins")
                      .Weights(tools::WeightSectionPlan::InData({ByteWeight("a", 48, 5)}))
                      .Weights(tools::WeightSectionPlan::InRawData({ByteWeight("a_again", 48, 5)})),
                  &status);
  ASSERT_EQ(status, Status::OK);
  ASSERT_EQ(backend->weight_host_.size(), 2U);
  EXPECT_EQ(backend->weight_host_[0], backend->weight_host_[1]);
  EXPECT_EQ(CountLogged(kCopied), 1U);
}

TEST_F(WeightLoadingTest, AWeightOfSizeZeroHasAddressZeroAndIsNeverCopied) {
  const tools::ModelPlan plan = LocalModel("empty").Weights(
      tools::WeightSectionPlan::InData({ByteWeight("a", 16, 1), tools::WeightPlan::Of("e", {})}));
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  // The first load copies a, the second finds it recorded, so the total stays at 1. A copy of the
  // empty weight in either load would raise it.
  for (int load = 1; load <= 2; ++load) {
    Status status = Status::ERR_UNDEFINED;
    std::unique_ptr<FakeLocalBackend> backend = InitBackend(plan, &status, shared);
    ASSERT_EQ(status, Status::OK);
    ASSERT_EQ(backend->weight_host_.size(), 2U);
    EXPECT_EQ(backend->weight_host_[1], 0U);
    EXPECT_EQ(CountLogged(kCopied), 1U) << "load " << load;
  }
}

TEST_F(WeightLoadingTest, AStrippedModelTakesTheWeightsOfTheCompleteOne) {
  const tools::ModelPlan complete = LocalModel("full").Weights(
      tools::WeightSectionPlan::InRawData({ByteWeight("a", 70, 1), ByteWeight("b", 64, 2)}));
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  Status status = Status::ERR_UNDEFINED;
  std::unique_ptr<FakeLocalBackend> full = InitBackend(complete, &status, shared);
  ASSERT_EQ(status, Status::OK);
  std::unique_ptr<FakeLocalBackend> stripped =
      InitBackend(tools::StripWeights(complete), &status, shared);
  ASSERT_EQ(status, Status::OK);
  // The stripped model has no bytes to upload, so equal addresses mean it took over the memory the
  // complete model filled. The manager matches weights by content, which stripping has to leave
  // recognisable.
  EXPECT_EQ(stripped->weight_host_, full->weight_host_);
  EXPECT_EQ(CountLogged(kCopied), 2U);
  EXPECT_EQ(CountLogged("Using shared weight from WeightManager"), 2U);
}

// The refused load must not leave records behind: the complete model loaded
// next through the same manager uploads its bytes instead of taking
// addresses that hold none.
TEST_F(WeightLoadingTest, AStrippedModelFirstIsRefusedAndLeavesNoRecords) {
  const tools::WeightPlan a = ByteWeight("a", 70, 1);
  const tools::ModelPlan complete =
      LocalModel("full").Weights(tools::WeightSectionPlan::InRawData({a}));
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  Status status = Status::ERR_UNDEFINED;
  // The returned backend is dropped at once, while shared lives on; a record left by this load
  // would be met by the next one.
  InitBackend(tools::StripWeights(complete), &status, shared);
  EXPECT_EQ(status, Status::UNINITIALIZED);
  std::ostringstream message;
  message << "Stripped weight has no pre-loaded data (hash=0x" << std::hex
          << tools::ContentHash(a.bytes) << std::dec << ", size=70). A stripped model must be "
          << "loaded AFTER the complete model that contains these weights. Current load order "
             "is incorrect.";
  EXPECT_TRUE(Logged(message.str()));
  EXPECT_EQ(CountLogged(kCopied), 0U);

  std::unique_ptr<FakeLocalBackend> full = InitBackend(complete, &status, shared);
  ASSERT_EQ(status, Status::OK);
  // Exactly one copy shows that the complete model was treated as new.
  EXPECT_EQ(CountLogged(kCopied), 1U);
  ExpectOnDevice(*full, {a.bytes});
}

TEST_F(WeightLoadingTest, AFailedCopyLeavesNoRecords) {
  const tools::WeightPlan a = ByteWeight("a", 70, 1);
  const tools::WeightPlan b = ByteWeight("b", 30, 2);
  const tools::ModelPlan plan =
      LocalModel("copy").Weights(tools::WeightSectionPlan::InData({a, b}));
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  // The failure strikes during the upload, when device memory for the weights has already been
  // requested.
  device_->FailOn(FakeOp::kHostToDevice, Status::ERR_FATAL, 1);
  Status status = Status::ERR_UNDEFINED;
  InitBackend(plan, &status, shared);
  // Init reports UNINITIALIZED, not the ERR_FATAL given by the device.
  EXPECT_EQ(status, Status::UNINITIALIZED);
  device_->ClearFailures();

  std::unique_ptr<FakeLocalBackend> backend = InitBackend(plan, &status, shared);
  ASSERT_EQ(status, Status::OK);
  // A skip would mean that a record of the failed load had survived, and a weight could then be
  // given an address its bytes never reached.
  EXPECT_EQ(CountLogged(kSkipped), 0U);
  ExpectOnDevice(*backend, {a.bytes, b.bytes});
}

TEST_F(WeightLoadingTest, BytesOutsideTheModelAreRefusedBeforeAnythingIsReserved) {
  // Used for an offset of kMax - 8 with size 16: their 64-bit sum wraps to 7, so a check that
  // merely compared offset + size with the data length would accept it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    tools::WeightSectionPlan section;
    Status expected;
  };
  // The first three cases put a valid weight before the bad one, so checking and reserving one
  // weight at a time would leave a block for a behind. In the last case the size is 0, so no bytes
  // are read and the offset 12345 does not matter.
  const std::vector<Case> cases = {
      {"offset past the data",
       tools::WeightSectionPlan::InData({ByteWeight("a", 16, 0), Sized("b", 8, 4096)}),
       Status::UNINITIALIZED},
      {"size past the data",
       tools::WeightSectionPlan::InData({ByteWeight("a", 16, 0), Sized("b", 4096, 0)}),
       Status::UNINITIALIZED},
      {"offset and size wrap",
       tools::WeightSectionPlan::InData({ByteWeight("a", 16, 0), Sized("b", 16, kMax - 8)}),
       Status::UNINITIALIZED},
      {"kind 3 without raw_data", tools::WeightSectionPlan::InRawData({Sized("a", 16, 0)}),
       Status::UNINITIALIZED},
      {"kind 0 without data", tools::WeightSectionPlan::InData({Sized("a", 8, 0)}),
       Status::UNINITIALIZED},
      {"size 0 anywhere", tools::WeightSectionPlan::InData({Sized("a", 0, 12345)}), Status::OK},
  };
  for (const Case& c : cases) {
    // Log lines and device calls of the case before would otherwise satisfy or spoil the checks
    // below.
    capture_->Clear();
    device_->ClearCalls();
    std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
    Status status = Status::ERR_UNDEFINED;
    InitBackend(LocalModel("range").Weights(c.section), &status, weight_manager);
    EXPECT_EQ(status, c.expected) << c.name;
    if (c.expected != Status::OK) {
      EXPECT_TRUE(Logged("lies outside the")) << c.name;
      EXPECT_TRUE(weight_manager->GetMemBlocks().empty()) << c.name;
      // Checks the device as well as the manager, since a buffer created and released again would
      // not show in the block list.
      EXPECT_EQ(device_->CountCalls(FakeOp::kCreateBuffer), 0U) << c.name;
    }
  }
}

TEST_F(WeightLoadingTest, PagesOfALazilyMappedFileAreDroppedAfterTheirUpload) {
  // At 5000 bytes this weight is longer than a 4096-byte page.
  const tools::WeightPlan raw = ByteWeight("raw", 5000, 1);
  const tools::WeightPlan data = ByteWeight("data", 100, 2);
  const tools::ModelPlan plan = LocalModel("lazy")
                                    .Weights(tools::WeightSectionPlan::InRawData({raw}))
                                    .Weights(tools::WeightSectionPlan::InData({data}));
  ScratchDir dir;
  const std::string path = dir.Path("lazy.ymx");
  ASSERT_EQ(tools::WriteModelFile(plan, path), Status::OK);
  for (const bool lazy : {true, false}) {
    capture_->Clear();
    // Declared before the manager and the backend, so it is destroyed after them and the mapping
    // lasts as long as they may read from it.
    ReadOnlyMMapFile file;
    // The two ways of opening the file are what select the mode; the same bytes are loaded in
    // both.
    ASSERT_TRUE(lazy ? file.Init(path) : file.InitOpt(path));
    auto manager = std::make_shared<binary::ModelManager>();
    ASSERT_EQ(manager->Load(file.data(), file.size()), Status::OK);
    std::unique_ptr<FakeLocalBackend> backend = MakeBackend();
    ASSERT_EQ(backend->Init(manager, MakeWeightManager()), Status::OK);
    EXPECT_TRUE(Logged(lazy ? "Load Weight with lazy mode" : "Load Weight with normal mode"));
    // Only the raw_data weight lies in the mapped pages that may be dropped.
    EXPECT_EQ(CountLogged("Marking unused"), lazy ? 1U : 0U);
    // The device must hold the full contents in either mode: a page given up before its copy was
    // finished would show here as a mismatch.
    ExpectOnDevice(*backend, {raw.bytes, data.bytes});
  }
}

TEST_F(WeightLoadingTest, ConstantsAreDumpedAndTheirAddressesListed) {
  ScratchDir dir;
  // Both variables are set before the first load, because the dump is written while Init handles
  // the weights.
  setenv("DUMP_KERNEL_PATH", dir.Path("dump").c_str(), 1);
  setenv("DUMP_CONSTANT", "1", 1);
  const tools::WeightPlan a = ByteWeight("a", 70, 1);
  const tools::WeightPlan b = ByteWeight("b", 20, 2);
  std::shared_ptr<binary::WeightManagerBase> shared = MakeWeightManager();
  Status status = Status::ERR_UNDEFINED;
  InitBackend(LocalModel("a").Weights(tools::WeightSectionPlan::InData({a})), &status, shared);
  ASSERT_EQ(status, Status::OK);
  // Asserting the removal does two jobs: it proves the first load dumped a, and it clears the file
  // so that its absence below speaks for the second load alone.
  ASSERT_TRUE(std::filesystem::remove(dir.Path("dump/constant0.bin")));
  // The stripped weight is shared and has no bytes here to dump.
  std::unique_ptr<FakeLocalBackend> backend =
      InitBackend(LocalModel("ab").Weights(tools::WeightSectionPlan::InData({Stripped(a), b})),
                  &status, shared);
  ASSERT_EQ(status, Status::OK);

  EXPECT_FALSE(std::filesystem::exists(dir.Path("dump/constant0.bin")));
  // The number in the file name is the weight's place in the model, not a count of files written:
  // b is second, so it is constant1 even though no constant0 was dumped.
  std::ifstream dumped(dir.Path("dump/constant1.bin"), std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(dumped), {}), b.bytes);
  std::ifstream params(dir.Path("dump/params.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(params, line);) {
    lines.push_back(line);
  }
  // One leading line and then one per weight, including the stripped one, whose shared address is
  // listed even though its bytes are not dumped. Hence the i + 1 below.
  ASSERT_EQ(lines.size(), 3U);
  for (size_t i = 0; i < 2; ++i) {
    std::ostringstream expected;
    expected << "constant" << i << ": " << reinterpret_cast<const void*>(backend->weight_host_[i]);
    EXPECT_EQ(lines[i + 1], expected.str());
  }
}

TEST_F(WeightLoadingTest, UploadsAreProfiledBySizeClass) {
  setenv("VORN_ENABLE_PROFILE", "1", 1);
  Status status = Status::ERR_UNDEFINED;
  // The sizes sit at the class borders: 4095 is the last below 4K, 4096 the first of the middle
  // class, and 1048577 is one byte over 1M (1024 * 1024 = 1048576).
  InitBackend(LocalModel("sizes").Weights(tools::WeightSectionPlan::InRawData(
                  {ByteWeight("small", 4095, 1), ByteWeight("page", 4096, 2),
                   ByteWeight("large", 1048577, 3)})),
              &status);
  ASSERT_EQ(status, Status::OK);
  // The address array passes through the same profiled copy as the weights: three addresses of 8
  // bytes are 24 bytes, which puts it in the smallest class.
  BandwidthProfileGroup* copies = ProfileManager::Instance().GetBandwidthGroup("BufferCopy");
  // The small weight and the array of three addresses.
  EXPECT_EQ(copies->GetRecord("BufferCopy_H2D_<4K")->Stats().count, 2U);
  EXPECT_EQ(copies->GetRecord("BufferCopy_H2D_4K~1M")->Stats().count, 1U);
  EXPECT_EQ(copies->GetRecord("BufferCopy_H2D_>1M")->Stats().count, 1U);
}

}  // namespace
}  // namespace vorn::testing
