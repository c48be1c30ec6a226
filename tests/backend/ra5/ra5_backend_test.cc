// The first family's backend on the simulator: its registry entry, the
// upload of kernel images (which sections, which are entry kernels), the
// launch configs and the core-mask cache, failed launches, and SyncDone.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_device.h"
#include "backend/ra5/vorn_ra5_weight_manager.h"
#include "fake_device.h"
#include "ra5_backend_env.h"
#include "vorn_sim/program_builder.h"
#include "vorn_tools/model_writer.h"

namespace vorn::testing {
namespace {

using binary::BackendFactory;
using binary::ra5::GetRa5VsaDevice;
using binary::ra5::Ra5VsaBackend;
using tools::ElfImage;
using tools::ElfSection;

// Exact log text of the backend's failed launch check, compared as a whole. It spells out the
// checked expression, so rewording that call in the backend means changing this string too.
const char* const kLaunchCheck =
    "'Ra5VsaApi::Global()->_vsa_kernel_launch(stream, kernel.first, kernel.second, "
    "const_cast<uint64_t*>(&params[BinaryParams::external_head_size]), params.size() - "
    "BinaryParams::external_head_size, nullptr, 0, core_num_, tile_num_, config) == VSA_SUCCESS' "
    "FAILED! [Status: 0]";

ElfImage OneSection(const std::string& name, std::vector<uint8_t> program) {
  ElfImage image;
  image.Add(ElfSection::Program(name, std::move(program)));
  return image;
}

// Reduces the launches to their configs, in launch order, so a test can compare a whole sequence
// at once.
std::vector<uint32_t> Configs(const std::vector<LaunchRecord>& launches) {
  std::vector<uint32_t> configs;
  for (const LaunchRecord& launch : launches) {
    configs.push_back(launch.config);
  }
  return configs;
}

// ---- registration

TEST_F(Ra5BackendTest, RegisteredAsRa5VsaBackendWithAliasRa5AndFourCores) {
  BackendFactory* factory = BackendFactory::Instance();
  EXPECT_EQ(factory->ResolveBackendName("ra5"), "Ra5VsaBackend");
  const std::vector<std::string> names = binary::CollectBackendNames();
  // The alias resolves to the full name but must not make the backend appear twice in the list.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Ra5VsaBackend"), 1);

  std::unique_ptr<binary::BackendBase> backend(factory->Create_("Ra5VsaBackend"));
  ASSERT_NE(dynamic_cast<Ra5VsaBackend*>(backend.get()), nullptr);
  EXPECT_EQ(backend->creator_->core_num, 4);
  EXPECT_TRUE(backend->creator_->Valid());

  std::shared_ptr<binary::DeviceBase>& device = GetRa5VsaDevice();
  // Compares the addresses of the shared_ptr itself, not the pointers it holds, so it shows that
  // both calls return a reference to one and the same object.
  EXPECT_EQ(&GetRa5VsaDevice(), &device) << "one device object for the process";
  EXPECT_NE(dynamic_cast<binary::ra5::Ra5VsaDevice*>(device.get()), nullptr);
  EXPECT_EQ(factory->GetDeviceAPI_("Ra5VsaBackend"), device);

  const std::shared_ptr<binary::WeightManagerBase> manager = MakeWeightManager();
  ASSERT_NE(dynamic_cast<binary::ra5::Ra5VsaWeightManager*>(manager.get()), nullptr);
  EXPECT_EQ(manager->DevApi(), device);
  EXPECT_EQ(manager->device_id(), 0);
}

// ---- kernel images

TEST_F(Ra5BackendTest, LaunchesTheSectionsNamedAfterTheModelOrEntryInUploadOrder) {
  // The paddings 8, 24 and 56 give the programs different sizes, so the size in a launch record
  // tells which section was launched.
  const std::vector<uint8_t> main = NopProgram(8), entry = NopProgram(24);
  ElfImage image;
  // Of these five sections only .text.net, which holds the model name, and net_kernel_entry are to
  // be launched. The helper is a program too but matches neither name, and the tables and the bss
  // are no programs.
  image.Add(ElfSection::Program(".text.net", main))
      .Add(ElfSection::Data(".rodata.tables", std::vector<uint8_t>(40, 7)))
      .Add(ElfSection::Bss(".bss.net", 256))
      .Add(ElfSection::Program("net_kernel_entry", entry))
      .Add(ElfSection::Program(".text.helper", NopProgram(56)));
  // Starts as an error so that OK can only have come from Init. Tests that expect a refusal start
  // from OK for the same reason.
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(ImageModel("net", {image}), &status);
  ASSERT_EQ(status, OK);

  void* stream = NewStream();
  // Drops the calls made during initialisation, so the records below belong to this Execute alone.
  ClearCalls();
  ASSERT_EQ(backend->Execute(stream, 1), OK);
  const std::vector<LaunchRecord> launches = Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].size, main.size());
  EXPECT_EQ(launches[1].size, entry.size());
  EXPECT_EQ(DeviceBytes(launches[0].kernel, main.size()), main);
  EXPECT_EQ(DeviceBytes(launches[1].kernel, entry.size()), entry);
  for (const LaunchRecord& launch : launches) {
    EXPECT_EQ(launch.stream, stream);
    EXPECT_EQ(launch.kernel >> 56, 0u) << "kernels get physical addresses";
    EXPECT_EQ(launch.core_num, 4);
    EXPECT_EQ(launch.tile_num, 4);
  }

  vornsim_allocation_t allocation{};
  ASSERT_EQ(control().vornsim_describe_address(launches[0].kernel, &allocation), VSA_SUCCESS);
  EXPECT_EQ(allocation.pool, VSA_POOL_RESERVED);
  // Waits for the launched kernels before the backend leaves scope and takes their memory with it.
  EXPECT_EQ(GetRa5VsaDevice()->SynchronizeStream(stream), OK);
}

class Ra5KernelDumpTest : public Ra5BackendTest {
  // SetUp calls this before it asks for the device, so the dump directory is known before any
  // kernel is uploaded. scratch_ is a fixture member and already exists by then.
  void Configure() override { setenv("DUMP_KERNEL_PATH", scratch_.path().c_str(), 1); }
};

TEST_F(Ra5KernelDumpTest, OnlyProgramSectionsAreDumpedAndUploaded) {
  const std::vector<uint8_t> tables(40, 7);
  ElfImage image;  // with a symbol and a string table
  image.Add(ElfSection::Program("kernel_entry", NopProgram()))
      .Add(ElfSection::Data(".rodata", tables))
      .Add(ElfSection::Bss(".bss", 512))
      .Add(ElfSection::Other(".note.build", SHT_NOTE, {1, 2, 3, 4}));
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(ImageModel("net", {image}), &status);
  ASSERT_EQ(status, OK);

  // Comparing the whole set catches a missing dump as well as an extra one, such as one for .bss
  // or .note.build. Files with another extension are ignored.
  std::set<std::string> dumped;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
    if (entry.path().extension() == ".bin") {
      dumped.insert(entry.path().filename().string());
    }
  }
  // The read-only data is dumped although it is never an entry kernel: upload and launch select
  // sections by different rules.
  EXPECT_EQ(dumped, (std::set<std::string>{"kernel_entry.bin", ".rodata.bin"}));
  std::ifstream file(scratch_.path() + "/.rodata.bin", std::ios::binary);
  // The empty braces make the end-of-stream iterator, so the whole file is read and must equal the
  // 40 bytes put into the section.
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), tables);
  EXPECT_TRUE(capture_->Contains(": kernel_name = .rodata"));
  EXPECT_TRUE(capture_->Contains(": kernel_size = 40"));
  EXPECT_FALSE(capture_->Contains(": kernel_name = .bss"));
  EXPECT_FALSE(capture_->Contains(": kernel_name = .symtab"));
}

TEST_F(Ra5KernelDumpTest, AnImageWithoutEntryKernelIsUploadedThenRefused) {
  Status status = OK;
  std::unique_ptr<Ra5VsaBackend> backend =
      InitBackend(ImageModel("net", {OneSection(".text.other", NopProgram())}), &status);
  EXPECT_EQ(status, UNINITIALIZED);
  // .text.other matches neither the model name nor an entry name. Its dump shows that the upload
  // had already happened when the empty kernel list was refused.
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() + "/.text.other.bin"));
  EXPECT_EQ(CountMessage(*capture_, "'kernel_vec_.size() > 0' FAILED! [Status: 0]"), 1u);
}

std::vector<uint8_t> ElfBytes(const ElfImage& image) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::BuildElfImage(image, &bytes, &error), OK) << error;
  return bytes;
}

struct UnreadableCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class Ra5UnreadableImageTest : public Ra5BackendTest,
                               public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(Ra5UnreadableImageTest, IsRefusedBeforeAnythingIsUploaded) {
  tools::ModelPlan plan = ImageModel("net", {});
  // Raw puts the bytes into the model as they are, without building an image from them. The model
  // itself still loads, and the failure appears only when the backend parses the kernel.
  plan.Kernel(tools::KernelPlan::Raw(GetParam().bytes));
  Status status = OK;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(plan, &status);
  EXPECT_EQ(status, UNINITIALIZED);
  EXPECT_EQ(CountMessage(*capture_, "'sub_reader.load(ios)' FAILED! [Status: 0]"), 1u)
      << ::testing::PrintToString(UntaggedMessages(*capture_));
  // The upload logs a kernel_name line for each section it handles, so the absence of such a line
  // shows that none was reached.
  EXPECT_FALSE(capture_->Contains(": kernel_name = "));
}

// Takes the vector by value, so each case shortens its own copy and kEntryImage stays whole. A
// size above the current one would append zeros instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

const std::vector<uint8_t> kEntryImage = ElfBytes(OneSection("kernel_entry", NopProgram()));

// The cases run from bytes that are no ELF at all to an image that lacks only its end. Cutting at
// 64 keeps just the ELF64 header, so the tables it points to are gone; with one byte missing the
// image must be refused just the same.
INSTANTIATE_TEST_SUITE_P(
    Images, Ra5UnreadableImageTest,
    ::testing::Values(UnreadableCase{"NoElf", {1, 2, 3, 4, 5, 6, 7, 8}},
                      UnreadableCase{"Empty", {}},
                      UnreadableCase{"HeaderOnly", Cut(kEntryImage, 64)},
                      UnreadableCase{"HalfAnImage", Cut(kEntryImage, kEntryImage.size() / 2)},
                      UnreadableCase{"LastByteMissing", Cut(kEntryImage, kEntryImage.size() - 1)}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

TEST_F(Ra5BackendTest, AModelWithoutNameLaunchesEverySection) {
  // Neither section name contains an entry name. In a model called "net" such sections would be
  // uploaded but not launched, as the .text.other case shows; without a model name both are
  // launched.
  ElfImage image;
  image.Add(ElfSection::Program(".text.a", NopProgram()))
      .Add(ElfSection::Program(".text.b", NopProgram(8)));
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(ImageModel("", {image}), &status);
  ASSERT_EQ(status, OK);
  ClearCalls();
  ASSERT_EQ(backend->Execute(NewStream(), 1), OK);
  EXPECT_EQ(Launches().size(), 2u);
}

TEST_F(Ra5BackendTest, EntryKernelsOfTheSameNameAreAllKeptAndLaunched) {
  // Different sizes and contents reveal it if the second kernel replaced the first under their
  // shared name.
  const std::vector<uint8_t> first = NopProgram(8), second = NopProgram(16);
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(
      ImageModel("net", {OneSection("kernel_entry", first), OneSection("kernel_entry", second)}),
      &status);
  ASSERT_EQ(status, OK);
  void* stream = NewStream();
  ClearCalls();
  ASSERT_EQ(backend->Execute(stream, 1), OK);
  const std::vector<LaunchRecord> launches = Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(DeviceBytes(launches[0].kernel, first.size()), first);
  EXPECT_EQ(DeviceBytes(launches[1].kernel, second.size()), second);
  EXPECT_EQ(GetRa5VsaDevice()->SynchronizeStream(stream), OK);

  // The launch records hold copies of the addresses, so they can still be queried after the
  // backend is gone.
  backend.reset();
  EXPECT_FALSE(IsLive(launches[0].kernel)) << "kernel memory goes with the backend";
  EXPECT_FALSE(IsLive(launches[1].kernel));
  EXPECT_EQ(CountMessage(*capture_, "~Ra5VsaBackend() model_name: net"), 1u);
}

// ---- launch configs

TEST_F(Ra5BackendTest, AllCoresModelsLaunchWithConfigThreeOnceWhateverTheStream) {
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend =
      InitBackend(ImageModel("net", {OneSection("kernel_entry", NopProgram())}, 4), &status);
  ASSERT_EQ(status, OK);
  // The two streams share no core, so a model that followed core masks would need config 3 again
  // for the second one. This model uses all four cores: it gets 3 once, then 1, and the mask is
  // never queried.
  void* first = NewStream(0x3);
  void* second = NewStream(0xC);
  ClearCalls();
  ASSERT_EQ(backend->Execute(first, 1), OK);
  ASSERT_EQ(backend->Execute(first, 1), OK);
  ASSERT_EQ(backend->Execute(second, 1), OK);
  EXPECT_EQ(Configs(Launches()), (std::vector<uint32_t>{3, 1, 1}));
  EXPECT_EQ(control().vornsim_count_calls("vsa_get_phy_core_mask"), 0u);
}

struct MaskStep {
  int stream;       // index into the test's streams
  uint32_t config;  // expected
  // Makes the core mask query fail during this step's Execute, which must still succeed.
  bool query_fails = false;
};

struct MaskCase {
  const char* name;
  std::vector<uint32_t> masks;  // one stream each
  std::vector<MaskStep> steps;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Ra5CoreMaskTest : public Ra5BackendTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Ra5CoreMaskTest, ConfigThreeOnlyWhenTheStreamBringsANewCore) {
  // The model asks for 2 of the 4 cores, which makes the backend look at each stream's core mask.
  // It remembers the cores already served: a launch gets config 3 if its stream adds a core to
  // them and 1 otherwise.
  const MaskCase& c = GetParam();
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend =
      InitBackend(ImageModel("net", {OneSection("kernel_entry", NopProgram())}, 2), &status);
  ASSERT_EQ(status, OK);
  std::vector<void*> streams;
  for (uint32_t mask : c.masks) {
    streams.push_back(NewStream(mask));
  }
  std::vector<uint32_t> expected;
  // Stream creation and initialisation leave calls and log lines behind; both are cleared so that
  // only the steps are checked.
  ClearCalls();
  capture_->Clear();
  for (const MaskStep& step : c.steps) {
    if (step.query_fails) {
      // Armed right before the Execute it is meant for, so that other steps query normally.
      ASSERT_EQ(control().vornsim_fail_call("vsa_get_phy_core_mask", 1, 0), VSA_SUCCESS);
    }
    ASSERT_EQ(backend->Execute(streams[step.stream], 1), OK);
    expected.push_back(step.config);
  }
  EXPECT_EQ(Configs(Launches()), expected);
  // Even a failed mask query must leave no error line, since the launch goes ahead with config 3.
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{});
}

// In OverlappingStreamAddsACore, mask 0x3 is new and gives 3. Mask 0x6 shares one core but adds
// bit 0x4, so it gives 3 as well. The remembered cores are then 0x7, and both streams get 1. A
// zero mask or a failed query gives 3 and adds nothing: in FailedQueryLeavesTheCache the second
// launch therefore gets 3 again, and only the third gets 1.
INSTANTIATE_TEST_SUITE_P(
    Masks, Ra5CoreMaskTest,
    ::testing::Values(
        MaskCase{"SameStream", {0x3}, {{0, 3}, {0, 1}, {0, 1}}},
        MaskCase{"NewCoresThenKnownOnes", {0x3, 0xC, 0x1}, {{0, 3}, {1, 3}, {2, 1}, {1, 1}}},
        MaskCase{"OverlappingStreamAddsACore", {0x3, 0x6}, {{0, 3}, {1, 3}, {1, 1}, {0, 1}}},
        MaskCase{"ZeroMaskLeavesTheCache", {0x0, 0x1}, {{0, 3}, {0, 3}, {1, 3}, {1, 1}}},
        MaskCase{"FailedQueryLeavesTheCache", {0x1}, {{0, 3, true}, {0, 3}, {0, 1}}}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// ---- failures of launch and sync

TEST_F(Ra5BackendTest, AFailedLaunchStopsBeforeTheLaterKernels) {
  ElfImage image;
  image.Add(ElfSection::Program("kernel_entry_0", NopProgram()))
      .Add(ElfSection::Program("kernel_entry_1", NopProgram(8)));
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend = InitBackend(ImageModel("net", {image}), &status);
  ASSERT_EQ(status, OK);
  void* stream = NewStream();
  ClearCalls();
  capture_->Clear();
  ASSERT_EQ(control().vornsim_fail_call("vsa_kernel_launch", 1, 0), VSA_SUCCESS);
  EXPECT_EQ(backend->Execute(stream, 1), ERR_KERNEL);
  // The simulator records the failing call as well, so one record means that the second kernel was
  // never tried.
  EXPECT_EQ(Launches().size(), 1u);
  EXPECT_EQ(UntaggedMessages(*capture_), std::vector<std::string>{kLaunchCheck});

  // The injected failure is used up by now, so the same backend launches both kernels; a failed
  // launch leaves no lasting state behind.
  ClearCalls();
  EXPECT_EQ(backend->Execute(stream, 1), OK);
  EXPECT_EQ(Launches().size(), 2u);
}

// Returns a builder whose program raises the given error type when it runs. Callers still have to
// call Build to get the bytes.
sim::ProgramBuilder Raising(uint32_t error_type) {
  sim::FaultPlan plan;
  plan.error_type = error_type;
  plan.core_mask = 0u;
  sim::ProgramBuilder program(0, 0);
  program.Fault(plan);
  return program;
}

struct SyncCase {
  const char* name;
  std::vector<uint8_t> program;
  const char* failure;  // vornsim_fail_call of this function, or null
  Status status;
  // Yields the simulator must have counted on the stream once SyncDone has returned.
  uint64_t yields;
  // Whether the SyncYield log line is expected. It is separate from yields because a stream can be
  // yielded without it, as in InnerCheck.
  bool sync_yield_line;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class Ra5SyncDoneTest : public Ra5BackendTest, public ::testing::WithParamInterface<SyncCase> {};

// The multi-device launch task completes its launches here, so a faulted
// kernel must not come back as OK.
TEST_P(Ra5SyncDoneTest, SynchronisesDecodesTheFaultAndYields) {
  const SyncCase& c = GetParam();
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend =
      InitBackend(ImageModel("net", {OneSection("kernel_entry", c.program)}), &status);
  ASSERT_EQ(status, OK);
  void* stream = NewStream();
  // The launch returns OK even for a faulting program; the fault shows only when the stream is
  // synchronised.
  ASSERT_EQ(backend->Execute(stream, 1), OK);
  if (c.failure != nullptr) {
    // Set after Execute, so the failure hits a call made by SyncDone.
    ASSERT_EQ(control().vornsim_fail_call(c.failure, 1, 0), VSA_SUCCESS);
  }
  capture_->Clear();
  EXPECT_EQ(backend->SyncDone(stream), c.status);
  vornsim_stream_info_t info{};
  ASSERT_EQ(control().vornsim_get_stream_info(stream, &info), VSA_SUCCESS);
  EXPECT_EQ(info.yields, c.yields);
  std::ostringstream line;
  // The address is printed in hex without padding, and no space separates it from SyncYield.
  line << "[Stream] Stream : 0x" << std::hex << reinterpret_cast<uintptr_t>(stream) << "SyncYield";
  EXPECT_EQ(CountMessage(*capture_, line.str()), c.sync_yield_line ? 1u : 0u);
}

// A warning counts as success. An inner check failure is reported as ERR_KERNEL, yet the stream is
// still yielded. The fatal and timeout outcomes return before the yield, so their count stays 0.
// YieldFails also returns ERR_KERNEL, but with no yield counted, which tells it apart from
// InnerCheck.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Ra5SyncDoneTest,
    ::testing::Values(SyncCase{"Healthy", NopProgram(), nullptr, OK, 1, true},
                      SyncCase{"Warning", Raising(1001).Build(), nullptr, OK, 1, true},
                      SyncCase{"InnerCheck", Raising(1002).Build(), nullptr, ERR_KERNEL, 1, false},
                      SyncCase{"Timeout", Raising(1003).Build(), nullptr, ERR_FATAL, 0, false},
                      SyncCase{"NeverScheduled", Raising(1005).Build(), nullptr, TIMEOUT, 0, false},
                      SyncCase{"YieldFails", NopProgram(), "vsa_stream_yield", ERR_KERNEL, 0,
                               false}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

TEST_F(Ra5BackendTest, SyncDoneLogsTheFailedChecks) {
  Status status = ERR_UNDEFINED;
  std::unique_ptr<Ra5VsaBackend> backend =
      InitBackend(ImageModel("net", {OneSection("kernel_entry", Raising(1003).Build())}), &status);
  ASSERT_EQ(status, OK);
  void* stream = NewStream();
  ASSERT_EQ(backend->Execute(stream, 1), OK);
  capture_->Clear();
  EXPECT_EQ(backend->SyncDone(stream), ERR_FATAL);
  EXPECT_EQ(
      CountMessage(*capture_, "'DevApi()->SynchronizeStream(stream) ' values: 12 !=0 FAILED! "),
      1u);

  ASSERT_EQ(backend->Execute(stream, 1), OK);
  // Synchronising directly consumes the fault of this launch. Otherwise SyncDone would return
  // ERR_FATAL again, as above, and never reach the yield that is made to fail next.
  ASSERT_EQ(GetRa5VsaDevice()->SynchronizeStream(stream), ERR_FATAL);
  ASSERT_EQ(control().vornsim_fail_call("vsa_stream_yield", 1, 0), VSA_SUCCESS);
  capture_->Clear();
  EXPECT_EQ(backend->SyncDone(stream), ERR_KERNEL);
  EXPECT_EQ(CountMessage(*capture_,
                         "'DevApi()->YieldStream(stream) == vorn::Status::OK' FAILED! [Status: 0]"),
            1u);
}

// ---- the device object

class Ra5DeviceRetryTest : public Ra5BackendTest {
 protected:
  // Replaces the fixture's SetUp completely: the device is not requested here and lib_ stays null,
  // so tests of this class must not use control(). TearDown has no streams to destroy.
  void SetUp() override {
    capture_ = CaptureAllLogLines();
    // A name of 300 characters exceeds the usual Linux limit of 255 bytes, so checking the path
    // raises an error instead of reporting a missing directory.
    UseOnlyDriverDir(std::string(300, 'd'), true);  // a name too long to test for existence
  }
};

TEST_F(Ra5DeviceRetryTest, AThrowingConstructionIsLoggedAndTriedAgain) {
  // The exception stays inside the call, which returns null. This needs a process in which no
  // earlier call has built the device, since a built one is kept.
  EXPECT_EQ(GetRa5VsaDevice(), nullptr);
  const std::vector<std::string> errors = UntaggedMessages(*capture_);
  // Must stop the test on a mismatch, because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("File name too long"), std::string::npos) << errors[0];

  UseOnlyDriverDir(test::DefaultSimPaths().library_dir, true);
  // The failed attempt was not remembered as final: with a usable directory the next call
  // constructs the device, and the call after that returns the same object.
  std::shared_ptr<binary::DeviceBase>& device = GetRa5VsaDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_GT(device->GetDeviceNum(), 0);
  EXPECT_EQ(&GetRa5VsaDevice(), &device);
}

}  // namespace
}  // namespace vorn::testing
