/*
 * Exercises AllocBuffers on an initialised backend: it allocates inputs and outputs unless they
 * are dummies or lazy mode is on, makes or shares the workspaces, and copies the schedule block to
 * the device. The last test binds a caller's buffer to an input or output. Backends on one weight
 * manager can share its workspace list, whose entries are replaced by larger ones as needed, so
 * the order of the AllocBuffers calls decides the allocation counts. Failures are injected with
 * FailOn just before the call under test and recognised by status and log line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "vorn_buffer_impl.h"
#include "vorn_schd_info.h"

namespace vorn::testing {
namespace {

using tools::ModelPlan;

constexpr uint64_t kKiB = 1024;

class BackendBuffersTest : public BackendTest {
 protected:
  // A backend of `plan` on `weight_manager`, initialised.
  std::unique_ptr<FakeBackend> Ready(const ModelPlan& plan,
                                     std::shared_ptr<binary::WeightManagerBase> weight_manager) {
    Status status = UNINITIALIZED;
    std::unique_ptr<FakeBackend> backend = InitBackend(plan, &status, std::move(weight_manager));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a function
    // returning void.
    EXPECT_EQ(status, OK);
    return backend;
  }

  // Workspace i gets sizes[i]; an empty list gives a model without workspaces.
  static ModelPlan WithWorkspaces(const std::string& name, int32_t core_num,
                                  const std::vector<uint64_t>& sizes) {
    ModelPlan plan = FakeModel(name, core_num);
    for (uint64_t size : sizes) {
      plan.Workspace(size);
    }
    return plan;
  }

  // Counts creations in one pool, so that inputs and outputs placed in other pools do not disturb
  // the workspace counts.
  size_t Allocations(const char* buf_type) const {
    size_t n = 0;
    for (const FakeCall& call : device_->Calls()) {
      // The conditional binds more loosely than == and &&, so both comparisons together decide
      // between adding 1 and 0.
      n += call.op == FakeOp::kCreateBuffer && call.buf_type == buf_type ? 1 : 0;
    }
    return n;
  }
};

// ---- inputs and outputs

TEST_F(BackendBuffersTest, AllocatesInputsAndOutputsButLeavesDummiesLazy) {
  // Three tensors, of which "b" is named as a dummy, leave two allocations: "a" and "y". The name
  // "nothing" belongs to no tensor and is passed over without a log line.
  ModelPlan plan =
      FakeModel("net").Input(Int8Tensor("a")).Input(Int8Tensor("b")).Output(Int8Tensor("y"));
  std::unique_ptr<FakeBackend> backend = Ready(plan, MakeWeightManager());
  ASSERT_EQ(backend->AllocBuffers({"b", "nothing"}, false), OK);
  // IsAllocated looks without touching; Data() would itself allocate a lazy buffer and hide the
  // difference.
  EXPECT_TRUE(backend->GetInputs()[0].impl()->IsAllocated());
  EXPECT_FALSE(backend->GetInputs()[1].impl()->IsAllocated());
  EXPECT_TRUE(backend->GetOutputs()[0].impl()->IsAllocated());
  EXPECT_EQ(device_->TotalAllocations(), 2u);
  EXPECT_TRUE(Logged("AllocBuffers with shared_workspace: false"));
  EXPECT_TRUE(Logged("[OPTION] Set dummy tensor: b to LazyBuffer"));
  EXPECT_FALSE(Logged("Set dummy tensor: nothing"));
  // A dummy is allocated at its first use.
  EXPECT_NE(backend->GetInputs()[1].Data(), nullptr);
  EXPECT_EQ(device_->TotalAllocations(), 3u);
}

TEST_F(BackendBuffersTest, LazyModeTouchesNoInputOrOutput) {
  // The input is a host tensor because SetInputBuffer demands a matching device kind, and an empty
  // Buffer() is accepted only in that place.
  ModelPlan plan = FakeModel("net").Input(Int8Tensor("a").Host()).Output(Int8Tensor("y"));
  std::unique_ptr<FakeBackend> backend = Ready(plan, MakeWeightManager());
  // An empty host buffer in place of the host input: not even its status is
  // looked at in lazy mode.
  ASSERT_EQ(backend->SetInputBuffer(0, Buffer()), OK);
  ASSERT_EQ(backend->AllocBuffers({}, false, true), OK);
  EXPECT_EQ(device_->TotalAllocations(), 0u);
  EXPECT_FALSE(backend->GetOutputs()[0].impl()->IsAllocated());

  // The same backend with lazy mode off: the empty input is now found by its status, before its
  // data is asked for.
  EXPECT_EQ(backend->AllocBuffers({}, false, false), UNINITIALIZED);
  EXPECT_TRUE(Logged("'inputs_[in.second].GetInitStatus() == vorn::OK' FAILED!"));
}

TEST_F(BackendBuffersTest, AnInputThatCannotBeAllocatedIsUnavailable) {
  std::unique_ptr<FakeBackend> backend =
      Ready(FakeModel("net").Input(Int8Tensor("a")), MakeWeightManager());
  // The model has one input and nothing else, so the failing creation is the input's. A lazy
  // buffer reports this as null data, which is why AllocBuffers returns UNAVAILABLE and not the
  // injected status.
  device_->FailOn(FakeOp::kCreateBuffer, RESOURCE_EXHAUSTED);
  EXPECT_EQ(backend->AllocBuffers({}, false), UNAVAILABLE);
  EXPECT_TRUE(
      Logged("'inputs_[in.second].Data() != nullptr' FAILED! [Status: 0] Input buffer is "
             "not allocated"));
}

TEST_F(BackendBuffersTest, AnOutputThatCannotBeAllocatedIsUnavailable) {
  // Without inputs, the first creation, and so the one that fails, belongs to the output.
  std::unique_ptr<FakeBackend> backend =
      Ready(FakeModel("net").Output(Int8Tensor("y")), MakeWeightManager());
  device_->FailOn(FakeOp::kCreateBuffer, RESOURCE_EXHAUSTED);
  EXPECT_EQ(backend->AllocBuffers({}, false), UNAVAILABLE);
  EXPECT_TRUE(Logged("Output buffer is not allocated"));
}

TEST_F(BackendBuffersTest, NeedsAnInitialisedBackend) {
  // MakeBackend supplies the registry entry, so what is missing before Init is the weight manager.
  std::unique_ptr<FakeBackend> backend = MakeBackend();
  EXPECT_EQ(backend->AllocBuffers({}, true), UNINITIALIZED);
  EXPECT_TRUE(Logged("'creator_ && weight_manager_' FAILED!"));
}

// ---- workspaces: private, or shared through the weight manager

struct ShareCase {
  const char* label;
  int32_t core_num;  // the registry entry has kFakeCores
  // The argument given to AllocBuffers; the next field is whether sharing takes place.
  bool shared_workspace;
  bool shared;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.label; }

class WorkspaceShareTest : public BackendBuffersTest,
                           public ::testing::WithParamInterface<ShareCase> {};

TEST_P(WorkspaceShareTest, SharesWhenAskedOrWhenTheModelUsesAllCores) {
  const ShareCase& c = GetParam();
  // Both backends must hold the same manager, since the shared list lives there.
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeBackend> first =
      Ready(WithWorkspaces("a", c.core_num, {4 * kKiB}), weight_manager);
  std::unique_ptr<FakeBackend> second =
      Ready(WithWorkspaces("b", c.core_num, {4 * kKiB}), weight_manager);
  // Both models want 4 KiB. When sharing, the second call finds the first one's entry large enough
  // and allocates nothing, giving one allocation; private workspaces give two.
  ASSERT_EQ(first->AllocBuffers({}, c.shared_workspace), OK);
  ASSERT_EQ(second->AllocBuffers({}, c.shared_workspace), OK);
  EXPECT_EQ(first->shared_workspace_, c.shared);
  EXPECT_EQ(Allocations("reserved"), c.shared ? 1u : 2u);
  const Buffer& a = first->GetWorkspaces()[0];
  const Buffer& b = second->GetWorkspaces()[0];
  EXPECT_EQ(a.GetInitStatus(), OK);
  EXPECT_EQ(a.Size(), 4 * kKiB);
  // Covers both outcomes at once: the addresses must be equal when shared and different when
  // private.
  EXPECT_EQ(a.Data() == b.Data(), c.shared);
}

// The core count has to equal the registry entry's: 8 cores do not trigger sharing any more than 2
// do. An explicit request shares whatever the count.
INSTANTIATE_TEST_SUITE_P(Backend, WorkspaceShareTest,
                         ::testing::Values(ShareCase{"AllCores", kFakeCores, false, true},
                                           ShareCase{"FewerCores", 2, false, false},
                                           ShareCase{"MoreCores", 8, false, false},
                                           ShareCase{"FewerCoresAskedToShare", 2, true, true}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                           return info.param.label;
                         });

struct GrowthCase {
  const char* label;
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
  // Creations in the "reserved" pool over both AllocBuffers calls.
  size_t allocations;
  std::vector<uint64_t> list;  // sizes of the shared list at the end
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.label; }

class WorkspaceGrowthTest : public BackendBuffersTest,
                            public ::testing::WithParamInterface<GrowthCase> {};

// Entry i is made when it is absent and replaced when it is smaller than the size wanted;
// otherwise it is reused. Sizes {2, 4} KiB followed by {8} KiB replace entry 0 and leave entry 1,
// which makes three allocations and the list {8, 4}.
TEST_P(WorkspaceGrowthTest, EntryIGrowsToItsLargestUser) {
  const GrowthCase& c = GetParam();
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeBackend> first = Ready(WithWorkspaces("a", 2, c.first), weight_manager);
  std::unique_ptr<FakeBackend> second = Ready(WithWorkspaces("b", 2, c.second), weight_manager);
  ASSERT_EQ(first->AllocBuffers({}, true), OK);
  ASSERT_EQ(second->AllocBuffers({}, true), OK);
  EXPECT_EQ(Allocations("reserved"), c.allocations);

  // The vector is sized to the number of entries wanted before the manager fills it.
  std::vector<Buffer> list(c.list.size());
  weight_manager->ReadSharedWorkspaces(list);
  std::vector<uint64_t> sizes;
  for (const Buffer& buffer : list) {
    sizes.push_back(buffer.Size());
  }
  EXPECT_EQ(sizes, c.list);
  // Both backends see the current list, one entry per workspace of their own.
  for (FakeBackend* backend : {first.get(), second.get()}) {
    // The first backend was allocated before the second changed the list, yet it must see the new
    // entries, so GetWorkspaces has to bring its own list up to date.
    std::vector<Buffer>& workspaces = backend->GetWorkspaces();
    ASSERT_EQ(workspaces.size(), backend->workspaces_size_.size());
    for (size_t i = 0; i < workspaces.size(); ++i) {
      EXPECT_EQ(workspaces[i].Data(), list[i].Data()) << backend->GetModelName() << " " << i;
      // At least, not exactly: in SmallerFirst the first backend asks for 4 KiB and holds an entry
      // of 8 KiB.
      EXPECT_GE(workspaces[i].Size(), backend->workspaces_size_[i]);
    }
  }
}

// In ListGrowsByAnEntry the second model reuses entry 0 at 4 KiB and adds entry 1, so two
// allocations serve three requests. With no workspaces on either side, an empty list must pass
// through without an allocation.
INSTANTIATE_TEST_SUITE_P(
    Backend, WorkspaceGrowthTest,
    ::testing::Values(
        GrowthCase{"SmallerFirst", {4 * kKiB}, {8 * kKiB}, 2, {8 * kKiB}},
        GrowthCase{"LargerFirstIsReused", {8 * kKiB}, {4 * kKiB}, 1, {8 * kKiB}},
        GrowthCase{"ListGrowsByAnEntry", {4 * kKiB}, {4 * kKiB, 1 * kKiB}, 2, {4 * kKiB, 1 * kKiB}},
        GrowthCase{
            "ShorterUserLeavesTheRest", {2 * kKiB, 4 * kKiB}, {8 * kKiB}, 3, {8 * kKiB, 4 * kKiB}},
        GrowthCase{"NoWorkspaces", {}, {}, 0, {}}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return info.param.label; });

TEST_F(BackendBuffersTest, AReplacedSharedEntryStaysValidForItsHolder) {
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeBackend> small = Ready(WithWorkspaces("a", 2, {kKiB}), weight_manager);
  ASSERT_EQ(small->AllocBuffers({}, true), OK);
  // Copying a Buffer shares its memory, so this copy keeps the old entry alive once the list has
  // dropped it.
  Buffer held = small->GetWorkspaces()[0];
  std::unique_ptr<FakeBackend> large = Ready(WithWorkspaces("b", 2, {2 * kKiB}), weight_manager);
  ASSERT_EQ(large->AllocBuffers({}, true), OK);
  EXPECT_TRUE(device_->Owns(held.Data()));
  held = Buffer();
  // This call also refreshes the small backend's own list, which can still hold the old entry. It
  // must come before the count of live allocations below.
  EXPECT_EQ(small->GetWorkspaces()[0].Size(), 2 * kKiB);
  EXPECT_EQ(device_->LiveAllocations(), 1u);  // the old entry was freed
}

struct WorkspaceFailureCase {
  const char* label;
  bool shared;
  const char* line;
};

void PrintTo(const WorkspaceFailureCase& c, std::ostream* os) { *os << c.label; }

class WorkspaceFailureTest : public BackendBuffersTest,
                             public ::testing::WithParamInterface<WorkspaceFailureCase> {};

TEST_P(WorkspaceFailureTest, AWorkspaceThatCannotBeMadeIsUninitialized) {
  const WorkspaceFailureCase& c = GetParam();
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeBackend> backend =
      Ready(WithWorkspaces("a", 2, {kKiB, kKiB}), weight_manager);
  // The last argument lets one creation succeed, so the failure falls on the second of the two
  // workspaces.
  device_->FailOn(FakeOp::kCreateBuffer, RESOURCE_EXHAUSTED, 1);
  EXPECT_EQ(backend->AllocBuffers({}, c.shared), UNINITIALIZED);
  EXPECT_TRUE(Logged(c.line)) << c.line;
  // The entry made before the failure stays.
  std::vector<Buffer> list(2);
  // In the private case the manager's list was never written, so both entries read back
  // uninitialised.
  weight_manager->ReadSharedWorkspaces(list);
  EXPECT_EQ(list[0].GetInitStatus() == OK, c.shared);
  EXPECT_EQ(list[1].GetInitStatus(), UNINITIALIZED);
}

// The logged expressions differ in their target, a local buf for the shared path and
// workspaces_[i] for the private one, so the line also shows which path ran.
INSTANTIATE_TEST_SUITE_P(
    Backend, WorkspaceFailureTest,
    ::testing::Values(
        WorkspaceFailureCase{"Shared", true,
                             "'DeviceBase::CreateBuffer(DevApi(), buf, workspaces_size_[i], "
                             "device_id(), \"reserved\") == vorn::Status::OK' FAILED!"},
        WorkspaceFailureCase{"Private", false,
                             "'DeviceBase::CreateBuffer(DevApi(), workspaces_[i], "
                             "workspaces_size_[i], device_id(), \"reserved\") == "
                             "vorn::Status::OK' FAILED!"}),
    [](const ::testing::TestParamInfo<WorkspaceFailureCase>& info) { return info.param.label; });

// Runs read the shared list while another model loaded through the same
// manager grows it.
TEST_F(BackendBuffersTest, RunsReadTheSharedListWhileItGrows) {
  std::shared_ptr<binary::WeightManagerBase> weight_manager = MakeWeightManager();
  std::unique_ptr<FakeBackend> running =
      Ready(WithWorkspaces("run", 2, {kKiB, kKiB}), weight_manager);
  ASSERT_EQ(running->AllocBuffers({}, true), OK);
  std::vector<std::unique_ptr<FakeBackend>> loaded;
  // Model i wants i workspaces of i + 1 KiB: one of 2 KiB, two of 3 KiB, up to sixteen of 17 KiB.
  // Each step therefore replaces all existing entries and, from the second on, adds another.
  for (uint64_t i = 1; i <= 16; ++i) {
    // The models are initialised before the reader starts, so just their AllocBuffers calls
    // overlap with the reads.
    loaded.push_back(
        Ready(WithWorkspaces("load", 2, std::vector<uint64_t>(i, (i + 1) * kKiB)), weight_manager));
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const Buffer& workspace : running->GetWorkspaces()) {
        // The running model needs 1 KiB per entry, and replacements are larger, so a smaller or
        // uninitialised entry at any moment means a half-made update was seen.
        bad += workspace.GetInitStatus() == OK && workspace.Size() >= kKiB ? 0 : 1;
      }
    }
  });
  for (std::unique_ptr<FakeBackend>& backend : loaded) {
    // EXPECT and not ASSERT: an early return would destroy the thread before it is joined, which
    // ends the program.
    EXPECT_EQ(backend->AllocBuffers({}, true), OK);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Read after the join, because GetWorkspaces returns a reference to the backend's own list and
  // the reader was using it until then. 17 KiB is the size of the last model.
  EXPECT_EQ(running->GetWorkspaces()[1].Size(), 17 * kKiB);
}

// ---- the schedule-information block

TEST_F(BackendBuffersTest, CopiesTheScheduleBlockToTheDevice) {
  // The model has no tensors or workspaces, so the single "reserved" allocation counted below is
  // the schedule block's.
  std::unique_ptr<FakeBackend> backend = Ready(FakeModel("net"), MakeWeightManager(1));
  ASSERT_EQ(backend->SetExtCfgScheduleInfo(3, {binary::SchdInfo(1, 2, 3, 4)}), OK);
  const uint64_t size = backend->ext_cfg_->GetSize();
  // The block exists on the host at this point; its device copy is made by AllocBuffers.
  EXPECT_EQ(backend->GetExtParam().GetInitStatus(), UNINITIALIZED);
  ASSERT_EQ(backend->AllocBuffers({}, false), OK);

  Buffer& ext_param = backend->GetExtParam();
  ASSERT_EQ(ext_param.GetInitStatus(), OK);
  EXPECT_EQ(ext_param.Size(), size);
  EXPECT_EQ(ext_param.Device(), Device::ZRTL);
  EXPECT_EQ(ext_param.DeviceId(), 1);
  EXPECT_EQ(Allocations("reserved"), 1u);
  std::vector<uint8_t> bytes(size);
  // Fetches the bytes from device memory, so the checks that follow test the copy and not the host
  // block it came from.
  ASSERT_TRUE(device_->Read(ext_param.Data(), bytes.data(), size));
  const binary::ExtCfg* ext_cfg = binary::ReadExtCfg(bytes.data(), size);
  ASSERT_NE(ext_cfg, nullptr);
  EXPECT_EQ(ext_cfg->executor_id(), 3);
  ASSERT_EQ(ext_cfg->schd_infos()->size(), 1u);
  // The four SchdInfo arguments are all different so that swapped fields would be noticed; id_low
  // carries the fourth.
  EXPECT_EQ(ext_cfg->schd_infos()->Get(0)->id_low(), 4u);
}

TEST_F(BackendBuffersTest, WithoutAScheduleBlockNothingIsCopied) {
  std::unique_ptr<FakeBackend> backend = Ready(FakeModel("net"), MakeWeightManager());
  ASSERT_EQ(backend->AllocBuffers({}, false), OK);
  EXPECT_EQ(backend->GetExtParam().GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(backend->GetWorkspaces().empty());
  EXPECT_EQ(device_->TotalAllocations(), 0u);
}

struct ExtParamFailureCase {
  const char* label;
  // The device operation that is made to fail.
  FakeOp op;
  const char* line;
};

void PrintTo(const ExtParamFailureCase& c, std::ostream* os) { *os << c.label; }

class ExtParamFailureTest : public BackendBuffersTest,
                            public ::testing::WithParamInterface<ExtParamFailureCase> {};

TEST_P(ExtParamFailureTest, IsUninitialized) {
  const ExtParamFailureCase& c = GetParam();
  std::unique_ptr<FakeBackend> backend = Ready(FakeModel("net"), MakeWeightManager());
  // Even an empty schedule list yields a block, so AllocBuffers still has something to allocate
  // and copy.
  ASSERT_EQ(backend->SetExtCfgScheduleInfo(0, {}), OK);
  // With no other buffers in the model, the first creation is the block's. In the copy case that
  // creation succeeds and the transfer after it fails.
  device_->FailOn(c.op, RESOURCE_EXHAUSTED);
  EXPECT_EQ(backend->AllocBuffers({}, false), UNINITIALIZED);
  EXPECT_TRUE(Logged(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Backend, ExtParamFailureTest,
    ::testing::Values(
        ExtParamFailureCase{"NoMemory", FakeOp::kCreateBuffer,
                            "'DeviceBase::CreateBuffer(DevApi(), ext_param_, ext_cfg_->GetSize(), "
                            "device_id(), \"reserved\") == vorn::Status::OK' FAILED!"},
        ExtParamFailureCase{"CopyFails", FakeOp::kHostToDevice,
                            "'ext_param_.CopyFromHost(ext_cfg_->GetBufferPointer(), "
                            "ext_cfg_->GetSize()) == vorn::Status::OK' FAILED!"}),
    [](const ::testing::TestParamInfo<ExtParamFailureCase>& info) { return info.param.label; });

// ---- binding a caller's buffer

TEST_F(BackendBuffersTest, SetBufferChecksTheIndexAndTheDeviceKind) {
  // The input is on the device and the output on the host, so each of the two buffers below suits
  // one side and is refused by the other.
  ModelPlan plan = FakeModel("net").Input(Int8Tensor("a")).Output(Int8Tensor("y").Host());
  std::unique_ptr<FakeBackend> backend = Ready(plan, MakeWeightManager());
  // Sixteen bytes against the tensor's 128: binding compares the index and the device kind, and
  // the size plays no part in the result.
  Buffer device_buffer = Buffer::CreateDeviceBuffer(16, 0, kFakeBackendName);
  Buffer host_buffer = Buffer::CreateHostBuffer(16);
  // Keeps the original implementation pointer, to show that the refused calls left the slot
  // untouched.
  const Buffer before = backend->GetInputs()[0];

  // With one input the sole valid index is 0, so -1 and 1 are the nearest refused values.
  EXPECT_EQ(backend->SetInputBuffer(-1, device_buffer), OUT_OF_RANGE);
  EXPECT_EQ(backend->SetInputBuffer(1, device_buffer), OUT_OF_RANGE);
  EXPECT_TRUE(Logged("(indx) < inputs_.size()' FAILED!"));
  EXPECT_EQ(backend->SetInputBuffer(0, host_buffer), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'inputs_[indx].Device() == buffer.Device()' FAILED!"));
  EXPECT_EQ(backend->GetInputs()[0].impl(), before.impl());
  ASSERT_EQ(backend->SetInputBuffer(0, device_buffer), OK);
  // The slot holds the caller's implementation itself, so later use works on the caller's memory
  // and not on a copy.
  EXPECT_EQ(backend->GetInputs()[0].impl(), device_buffer.impl());

  EXPECT_EQ(backend->SetOutputBuffer(1, host_buffer), OUT_OF_RANGE);
  EXPECT_TRUE(Logged("(indx) < outputs_.size()' FAILED!"));
  EXPECT_EQ(backend->SetOutputBuffer(0, device_buffer), INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("'outputs_[indx].Device() == buffer.Device()' FAILED!"));
  ASSERT_EQ(backend->SetOutputBuffer(0, host_buffer), OK);
  EXPECT_EQ(backend->GetOutputs()[0].impl(), host_buffer.impl());
}

}  // namespace
}  // namespace vorn::testing
