// The Module facade: what every call gives on an empty module and on modules
// whose load failed (before the backend existed, and after the stream was
// bound), handle identity, and the free functions.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vorn/vorn_device.h"
#include "vorn/vorn_module.h"
#include "vorn/vorn_version.h"

namespace vorn::testing {
namespace {

// One guarded call together with the check that it was turned down. The same list runs against
// three kinds of unusable module, so a new Module method needs one entry here to be covered in all
// of them.
struct GuardCase {
  const char* call;
  // True when the call gave the empty result.
  std::function<bool(Module&)> refused;
  // Sync only needs a bound stream, and the backend name is known as soon
  // as the backend exists.
  bool needs_unbound_stream = false;
};

// The shape and type match the add sample's x and y, so a refusal in the cases below comes from
// the state of the module and not from an unfitting tensor.
Tensor HostTensor() { return Tensor::CreateHostTensor(TensorInfo::CreateNDInfo({4, 8}, FLOAT32)); }

// Builds the table of calls that the first three tests walk through. Each entry makes its call and
// reports whether the empty result came back: UNINITIALIZED for calls with a status, a tensor or
// description that is not OK, an empty string or list, a count of 0, or -1 for the core number.
// Entries must not depend on each other, since they all run in order on one module.
std::vector<GuardCase> GuardCases() {
  // The cases below capture this helper by copy, because they outlive the function: a reference to
  // it would dangle as soon as the vector is returned.
  const auto refused_tensor = [](const Tensor& tensor) { return tensor.GetInitStatus() != OK; };
  return {
      {"Run sync", [](Module& m) { return m.Run(true) == UNINITIALIZED; }},
      {"Run",
       [](Module& m) { return m.Run(false, Module::RunOption().Rounds(2)) == UNINITIALIZED; }},
      {"Sync", [](Module& m) { return m.Sync() == UNINITIALIZED; }, true},
      {"SetStream",
       [](Module& m) {
         Stream stream;
         return m.SetStream(stream) == UNINITIALIZED;
       }},
      {"SetInput", [](Module& m) { return m.SetInput("x", HostTensor()) == UNINITIALIZED; }},
      {"SetDevInput", [](Module& m) { return m.SetDevInput("x", HostTensor()) == UNINITIALIZED; }},
      {"SetOutput",
       [](Module& m) {
         Tensor t = HostTensor();
         return m.SetOutput("y", t) == UNINITIALIZED;
       }},
      {"SetDevOutput",
       [](Module& m) {
         Tensor t = HostTensor();
         return m.SetDevOutput("y", t) == UNINITIALIZED;
       }},
      {"GetInput", [=](Module& m) { return refused_tensor(m.GetInput("x")); }},
      {"GetInput into",
       [](Module& m) {
         Tensor t = HostTensor();
         return m.GetInput("x", t) == UNINITIALIZED;
       }},
      {"GetDevInput", [=](Module& m) { return refused_tensor(m.GetDevInput("x")); }},
      {"GetOutput CPU", [=](Module& m) { return refused_tensor(m.GetOutput("y", Device::CPU)); }},
      {"GetOutput ZRTL", [=](Module& m) { return refused_tensor(m.GetOutput("y", Device::ZRTL)); }},
      {"GetOutput", [=](Module& m) { return refused_tensor(m.GetOutput("y")); }},
      {"GetOutput into",
       [](Module& m) {
         Tensor t = HostTensor();
         return m.GetOutput("y", t) == UNINITIALIZED;
       }},
      {"GetDevOutput", [=](Module& m) { return refused_tensor(m.GetDevOutput("y")); }},
      {"GetInputInfo", [](Module& m) { return m.GetInputInfo("x").GetInitStatus() != OK; }},
      {"GetOutputInfo", [](Module& m) { return m.GetOutputInfo("y").GetInitStatus() != OK; }},
      {"GetInputName", [](Module& m) { return m.GetInputName(0).empty(); }},
      {"GetOutputName", [](Module& m) { return m.GetOutputName(0).empty(); }},
      {"GetInputNum", [](Module& m) { return m.GetInputNum() == 0; }},
      {"GetOutputNum", [](Module& m) { return m.GetOutputNum() == 0; }},
      {"GetWorkspaces", [](Module& m) { return m.GetWorkspaces().empty(); }},
      {"GetCoreNum", [](Module& m) { return m.GetCoreNum() == -1; }},
      {"GetMemSize", [](Module& m) { return m.GetMemSize().empty(); }},
      {"GetInitStatus", [](Module& m) { return m.GetInitStatus() == UNINITIALIZED; }},
      {"operator bool", [](Module& m) { return !m && !static_cast<bool>(m); }},
  };
}

// Counts the captured lines that contain the error tag, at most once per line. Callers compare the
// count before and after a call, so errors logged earlier, for instance by the failed load, do not
// disturb the check.
size_t ErrorLines(const LogCapture& log) {
  size_t count = 0;
  for (const CapturedLine& line : log.Lines()) {
    count += line.text.find("[error]") != std::string::npos ? 1 : 0;
  }
  return count;
}

using ModuleFacadeTest = ModuleTest;

// A handle without an implementation gives the empty results but logs no error for them, unlike
// the failed modules in the next two tests.
TEST_F(ModuleFacadeTest, EmptyModuleGivesEmptyResultsQuietly) {
  Module module;
  for (const GuardCase& c : GuardCases()) {
    SCOPED_TRACE(c.call);
    const size_t errors = ErrorLines(*log_);
    EXPECT_TRUE(c.refused(module));
    EXPECT_EQ(ErrorLines(*log_), errors);
  }
  EXPECT_EQ(module.GetBackendName(), "");
  EXPECT_EQ(module.GetModelVersion(), "");
  EXPECT_EQ(module.GetCustomMsg(), "");
  // Two separate empty modules return a reference to the same string, so the reference does not
  // point into either handle. The temporary lives until the end of the statement, so both handles
  // exist during the comparison.
  EXPECT_EQ(&module.GetBackendName(), &Module().GetBackendName());
  // Quiet means free of errors only: the info lines of the calls are still written, including the
  // null stream of the SetStream case.
  EXPECT_TRUE(log_->Contains(" Run sync : true"));
  EXPECT_TRUE(log_->Contains(" SetStream 0x0"));
}

// An unsupported target fails before the backend exists.
TEST_F(ModuleFacadeTest, ModuleWithoutBackendRefusesEveryCall) {
  tools::ModelPlan plan = Sample("add");
  plan.Target("nowhere");
  const ModelBytes bytes = Build(plan);
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  // The failed load leaves an implementation in the handle, so the calls below get past the empty
  // handle case and are refused by the module itself. No case is skipped here, since Sync has no
  // stream either.
  ASSERT_TRUE(module.impl());
  for (const GuardCase& c : GuardCases()) {
    SCOPED_TRACE(c.call);
    const size_t errors = ErrorLines(*log_);
    EXPECT_TRUE(c.refused(module));
    // Asking for the state of a failed module is not a refused operation, so these two are checked
    // for their result only. The std::string makes this a comparison of text; two char pointers
    // would compare addresses.
    if (c.call != std::string("GetInitStatus") && c.call != std::string("operator bool")) {
      EXPECT_GT(ErrorLines(*log_), errors) << "the refusal is logged";
    }
  }
}

// The input's memory pool does not exist, so allocating the buffers at load
// time fails after the stream was bound and the containers were built.
TEST_F(ModuleFacadeTest, ModuleWhoseBuffersFailedRefusesEveryCall) {
  tools::ModelPlan plan = Sample("add");
  plan.inputs->front().Dev1("spm9");
  const ModelBytes bytes = Build(plan);
  // Lazy IO mode has to be off, as this is what moves the buffer allocation, and with it the
  // failure, into the load.
  Module module =
      Module::LoadFromMem(bytes.data(), bytes.size(), Module::Option().EnableIOLazyMode(false));
  ASSERT_TRUE(module.impl());
  ASSERT_FALSE(module);
  // Proves that the load got as far as creating its stream. If it had failed earlier, the rest
  // would only repeat the test above.
  ASSERT_EQ(device_->CountCalls(FakeOp::kCreateStream), 1u);
  EXPECT_EQ(module.GetBackendName(), kModuleBackend);
  for (const GuardCase& c : GuardCases()) {
    // Leaves out Sync, which succeeds once a stream is bound and is checked on its own after the
    // loop.
    if (c.needs_unbound_stream) {
      continue;
    }
    SCOPED_TRACE(c.call);
    const size_t errors = ErrorLines(*log_);
    EXPECT_TRUE(c.refused(module));
    if (c.call != std::string("GetInitStatus") && c.call != std::string("operator bool")) {
      EXPECT_GT(ErrorLines(*log_), errors) << "the refusal is logged";
    }
  }
  EXPECT_EQ(module.Sync(), OK) << "nothing was submitted on the bound stream";
  // Both Run cases were called in the loop, so this shows that neither of them reached the backend
  // with a launch.
  EXPECT_EQ(TrackedLocalBackend::Last()->launches.size(), 0u);
  // Read before the handle is replaced. The assignment drops the only handle to the failed module,
  // so any yield made while it is destroyed would raise the count.
  const size_t yields = device_->CountCalls(FakeOp::kYieldStream);
  module = Module();
  EXPECT_EQ(device_->CountCalls(FakeOp::kYieldStream), yields) << "no yield for a failed module";
}

// Equality is identity of the implementation: loading the same bytes twice gives unequal handles,
// a copy is equal to its source, and two empty handles are equal because neither has one.
TEST_F(ModuleFacadeTest, HandlesAreEqualWhenTheyShareTheImplementation) {
  EXPECT_EQ(Module(), Module());
  const ModelBytes bytes = BuildSample("add");
  Module first = Module::LoadFromMem(bytes.data(), bytes.size());
  Module second = Module::LoadFromMem(bytes.data(), bytes.size());
  Module copy = first;
  EXPECT_EQ(copy, first);
  EXPECT_NE(first, second);
  EXPECT_NE(first, Module());
  // The move hands the implementation over instead of sharing it, which leaves the source as an
  // empty handle.
  Module moved = std::move(copy);
  EXPECT_EQ(moved, first);
  EXPECT_FALSE(copy.impl());  // NOLINT(bugprone-use-after-move)
}

TEST_F(ModuleFacadeTest, DeviceGettersHandOutANewHandleOverTheSameMemory) {
  const ModelBytes bytes = BuildSample("add");
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  const Tensor kept = module.GetInput("x");
  const Tensor handed = module.GetDevInput("x");
  ASSERT_EQ(handed.GetInitStatus(), OK);
  // Different tensor objects over one address: the caller gets a handle of its own, while the
  // memory and the description stay those of the module's input.
  EXPECT_NE(handed.impl(), kept.impl());
  EXPECT_EQ(handed.Data(), kept.Data());
  EXPECT_EQ(handed.Info(), kept.Info());
  const Tensor output = module.GetDevOutput("y");
  EXPECT_EQ(output.Data(), module.GetOutput("y", Device::ZRTL).Data());
  EXPECT_NE(module.GetDevInput("nope").GetInitStatus(), OK);
}

TEST_F(ModuleFacadeTest, SetOutputBindsLikeSetDevOutput) {
  const ModelBytes bytes = BuildSample("add");
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  Tensor host = HostTensor();
  // An output can only be bound to device memory, so both setters turn the host tensor down
  // although its shape and type fit.
  EXPECT_EQ(module.SetOutput("y", host), INVALID_ARGUMENT);
  EXPECT_EQ(module.SetDevOutput("y", host), INVALID_ARGUMENT);
  Tensor device = Tensor::CreateDeviceTensor(module.GetOutputInfo("y"), 0, 0, kModuleBackend);
  ASSERT_EQ(device.GetInitStatus(), OK);
  EXPECT_EQ(module.SetOutput("y", device), OK);
  EXPECT_EQ(module.GetDevOutput("y").Data(), device.Data());
  EXPECT_TRUE(log_->Contains("SetOutput [y] TensorInfo"));
  EXPECT_TRUE(log_->Contains("SetDevOutput [y] TensorInfo"));
}

TEST_F(ModuleFacadeTest, InfoLinesOfMovedFromTensorsCarryNoDescription) {
  const ModelBytes bytes = BuildSample("add");
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  Tensor tensor = HostTensor();
  // Takes the contents away from the first tensor, which is then passed on as an uninitialized
  // one.
  Tensor taken = std::move(tensor);
  EXPECT_EQ(module.SetInput("x", tensor), INVALID_ARGUMENT);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(module.SetDevInput("x", tensor), INVALID_ARGUMENT);
  EXPECT_EQ(module.SetDevOutput("y", tensor), INVALID_ARGUMENT);
  // The setters above report a bad argument, whereas reading into the emptied tensor gives
  // UNINITIALIZED.
  EXPECT_EQ(module.GetOutput("y", tensor), UNINITIALIZED);
  // The line ends right after the name, where a usable tensor would have its description.
  EXPECT_TRUE(log_->Contains(" SetInput [x] \r\n"));
}

TEST_F(ModuleFacadeTest, SupportedBackendsAreTheRegisteredNames) {
  const std::vector<std::string>& names = GetSupportedBackend();
  EXPECT_NE(std::find(names.begin(), names.end(), kModuleBackend), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), kModuleBackendAlias), names.end());
  // Registered after the list was first asked for. The second call returns the same object and the
  // new name is not in it, so backends have to be registered before the first call in order to be
  // listed.
  RegisterModuleBackend("RegisteredLater");
  EXPECT_EQ(&GetSupportedBackend(), &names);
  EXPECT_EQ(std::find(names.begin(), names.end(), "RegisteredLater"), names.end());
}

TEST_F(ModuleFacadeTest, DeviceNumOfABackend) {
  RegisterModuleBackend("ModuleDefaultBackend", 3);  // VORN_BACKEND names it for this test
  // The fixture's backend has two devices and the one registered above has three, so the counts
  // tell which backend answered. The alias gives the same count as the name, and an unknown name
  // gives -1.
  EXPECT_EQ(GetDeviceNum(kModuleBackend), 2);
  EXPECT_EQ(GetDeviceNum(kModuleBackendAlias), 2);
  EXPECT_EQ(GetDeviceNum(""), 3);
  EXPECT_EQ(GetDeviceNum("nowhere"), -1);
}

TEST_F(ModuleFacadeTest, VersionIsOneString) {
  EXPECT_EQ(&GetVersion(), &GetVersion());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The text after the prefix differs between builds and is left open.
  EXPECT_EQ(GetVersion().rfind("v1.1.0\n- Git Commit: ", 0), 0u);
}

}  // namespace
}  // namespace vorn::testing
