// Loading a Module from files and memory: the model window, alignment,
// verification as a model and as a container, the backend choice and the
// outcome a failed load leaves in the handle.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "scratch_dir.h"
#include "vorn/vorn_module.h"
#include "vorn_module_impl.h"
#include "vorn_multi_module.h"
#include "vorn_single_module.h"

namespace vorn::testing {
namespace {

// Tells which implementation a handle carries. The cast gives null for another class as well as
// for an empty handle, so both count as not held.
template <typename T>
bool Holds(const Module& module) {
  return dynamic_cast<T*>(module.impl().get()) != nullptr;
}

// Adds a scratch directory for the model files of each test.
class ModuleLoadTest : public ModuleTest {
 protected:
  std::string WriteFile(const ModelBytes& bytes, const std::string& name) {
    return scratch_.Write(name, bytes.Bytes());
  }

  ScratchDir scratch_;
};

TEST_F(ModuleLoadTest, FromFileAndFromMemoryGiveLoadedModules) {
  const ModelBytes bytes = BuildSample("add");
  const std::string path = WriteFile(bytes, "add.ymx");

  const Module from_file = Module::LoadFromFile(path);
  const Module from_mem = Module::LoadFromMem(bytes.data(), bytes.size());
  for (const Module* module : {&from_file, &from_mem}) {
    EXPECT_TRUE(*module);
    // Checked next to the conversion to bool because negation is an operator of the facade that
    // callers use directly.
    EXPECT_FALSE(!*module);
    EXPECT_EQ(module->GetInitStatus(), OK);
    EXPECT_TRUE(Holds<SingleModule>(*module));
  }
  // The copy shares the implementation, so the values below are those of the module loaded from
  // the file.
  Module copy = from_file;
  EXPECT_EQ(copy.GetBackendName(), kModuleBackend);
  EXPECT_EQ(copy.GetModelVersion(), "20260120");
  EXPECT_EQ(copy.GetCustomMsg(), "sample model");
  EXPECT_TRUE(log_->Contains(" LoadModel : " + path));
  EXPECT_TRUE(log_->Contains("[Init] Backend name:" + std::string(kModuleBackend)));
}

TEST_F(ModuleLoadTest, CallerMayReleaseTheBytesOnceLoadingReturned) {
  // Held by pointer so that the bytes can be freed in the middle of the test. The run and the
  // description after that only work if the module kept its own copy of what it needs.
  auto bytes = std::make_unique<ModelBytes>(Build(DenseAdd()));
  Module module = Module::LoadFromMem(bytes->data(), bytes->size());
  ASSERT_TRUE(module);
  bytes.reset();
  EXPECT_EQ(module.Run(true), OK);
  EXPECT_EQ(module.GetInputNum(), 1u);
  EXPECT_EQ(module.GetInputInfo("x").Shape(), (std::vector<int64_t>{4, 8}));
}

TEST_F(ModuleLoadTest, TwoInputsOfOneNameAreRefusedAndNamed) {
  tools::ModelPlan plan = DenseAdd();
  // The second x has the same type and shape as the first, which leaves the repeated name as the
  // only thing to object to. The writer accepts such a plan; the loader is what refuses it.
  plan.Input(tools::TensorPlan::Nd("x", tools::dtype::kFloat32, {4, 8}));
  const ModelBytes bytes = Build(plan);
  const Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  EXPECT_FALSE(module);
  EXPECT_TRUE(log_->Contains("[Input] x is given twice"));
}

TEST_F(ModuleLoadTest, MissingPathIsRefusedBeforeMapping) {
  Module module;
  EXPECT_EQ(module.LoadModel(scratch_.Path("absent.ymx")), INVALID_ARGUMENT);
  EXPECT_FALSE(module.impl());
  EXPECT_TRUE(log_->Contains("'std::filesystem::exists(filename)' FAILED!"));
}

TEST_F(ModuleLoadTest, FileThatCannotBeMappedIsRefused) {
  // A directory passes the check for existence but cannot be mapped as a file. That reaches the
  // failure behind it, once for each of the two ways of mapping.
  const std::string dir = scratch_.MakeDir("dir");
  Module module;
  EXPECT_EQ(module.LoadModel(dir), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("'file.InitOpt(filename)' FAILED!"));
  EXPECT_EQ(module.LoadModel(dir, Module::Option().EnableHostLazyLoading(true)), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains(" Using HostLazyLoading mode for file loading"));
  EXPECT_TRUE(log_->Contains("'file.Init(filename)' FAILED!"));
}

TEST_F(ModuleLoadTest, HostLazyLoadingMapsLazily) {
  const std::string path = WriteFile(BuildSample("add"), "lazy.ymx");
  Module module(path, Module::Option().EnableHostLazyLoading(true));
  EXPECT_TRUE(module);
  EXPECT_TRUE(log_->Contains(" IO Lazy mode : true, Host Lazy loading : true"));
  EXPECT_TRUE(log_->Contains(" Using HostLazyLoading mode for file loading"));
}

// (offset, size, loads) against the bytes of the add sample placed at 64.
struct WindowCase {
  const char* what;
  uint64_t offset;
  uint64_t size;
  bool loads;
};

TEST_F(ModuleLoadTest, ModelWindow) {
  const ModelBytes model = BuildSample("add");
  std::vector<uint8_t> framed = model.Bytes();
  // The 64 bytes in front are a multiple of 8, so the model inside the frame keeps the alignment
  // the loader asks for.
  framed.insert(framed.begin(), 64, uint8_t{0xEE});
  const ModelBytes bytes(framed);
  const uint64_t len = bytes.size();
  const uint64_t size = model.size();
  // The wrapping cases guard the sum of offset and size: 64 + (UINT64_MAX - 63) becomes 0 and
  // UINT64_MAX + 2 becomes 1, which would both look like windows inside the buffer. The misaligned
  // window ends one byte before the end and the short one fits too, so these two are refused for
  // their alignment and their length alone.
  const WindowCase cases[] = {
      {"ends exactly at the end", 64, size, true}, {"one byte past the end", 64, size + 1, false},
      {"offset past the end", len + 1, 0, false},  {"sum wraps", 64, UINT64_MAX - 63, false},
      {"offset wraps", UINT64_MAX, 2, false},      {"window misaligned", 63, size, false},
      {"window shorter than 8", 64, 7, false},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    Module module;
    const Status status = module.LoadModel(bytes.data(), bytes.size(),
                                           Module::Option().SetModelOffset(c.offset, c.size));
    EXPECT_EQ(status == OK, c.loads) << status;
    if (!c.loads) {
      EXPECT_EQ(status, INVALID_ARGUMENT);
      // A refused window is noticed before any implementation is made, so a fresh handle stays
      // empty.
      EXPECT_FALSE(module.impl());
    }
  }
  EXPECT_TRUE(log_->Contains(" Model Offset : 64 " + std::to_string(size)));
  EXPECT_TRUE(log_->Contains(" 64 " + std::to_string(size + 1) + "  >  " + std::to_string(len)));
}

TEST_F(ModuleLoadTest, RefusalBeforeVerificationKeepsTheLoadedModel) {
  const ModelBytes bytes = BuildSample("add");
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  ASSERT_TRUE(module);
  // A second handle to the same implementation, used at the end to see that the refused loads did
  // not replace it.
  const Module before = module;
  EXPECT_EQ(module.LoadModel(nullptr, 64), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("'data' FAILED!"));
  EXPECT_EQ(module.LoadModel(bytes.data(), 7), INVALID_ARGUMENT);
  // Four bytes further on, the data is no longer aligned to 8. The size shrinks by the same 4 so
  // that the range still ends inside the buffer. The call before this one fails the same check by
  // its size, 7 being less than 8.
  EXPECT_EQ(module.LoadModel(bytes.data() + 4, bytes.size() - 4), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains(
      "'reinterpret_cast<uint64_t>(model_bin->data()) % 8 == 0L && model_bin->size() >= 8L' "
      "FAILED!"));
  EXPECT_EQ(module, before);
  EXPECT_TRUE(module);
}

TEST_F(ModuleLoadTest, BytesOfNoModelEmptyTheHandle) {
  const ModelBytes bytes = BuildSample("add");
  Module module = Module::LoadFromMem(bytes.data(), bytes.size());
  const Module copy = module;
  // Long enough and aligned, so these bytes pass the early checks and fail only when verified as a
  // model. By then the handle has let go of its old implementation, in contrast to the refusals in
  // the test above.
  const ModelBytes junk(std::vector<uint8_t>(256, 0x5A));
  EXPECT_EQ(module.LoadModel(junk.data(), junk.size()), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("LoadModel failed! Invalid Model!"));
  EXPECT_FALSE(module.impl());
  EXPECT_EQ(module, Module());
  EXPECT_TRUE(copy) << "other copies keep the implementation";
}

// The verifier checks where a vector's length lies, not its elements: these
// files (flipped bytes of writer models) verify, but hold a vector of 8-byte
// elements 4 bytes off.
TEST_F(ModuleLoadTest, VectorsOffTheirAlignmentAreNoModel) {
  // Both files have to be refused without leaving an implementation behind, just like bytes that
  // are no model at all.
  for (const char* name : {"misaligned_workspaces.ymx", "misaligned_output_shape.ymx"}) {
    SCOPED_TRACE(name);
    Module module;
    EXPECT_EQ(module.LoadModel(std::string(VORN_MODULE_REGRESSIONS) + "/" + name),
              INVALID_ARGUMENT);
    EXPECT_FALSE(module.impl());
  }
  EXPECT_TRUE(log_->Contains("LoadModel failed! Invalid Model!"));
}

TEST_F(ModuleLoadTest, ContainerBytesMakeAMultiDeviceModule) {
  const ModelBytes bytes = BuildSampleContainer();
  Module module;
  // The bytes are recognized as a container, so the handle receives an implementation even though
  // loading it fails. The load returns UNSUPPORTED, while the module itself reports UNINITIALIZED
  // from then on.
  EXPECT_EQ(module.LoadModel(bytes.data(), bytes.size()), UNSUPPORTED);
  EXPECT_TRUE(Holds<MultiModule>(module));
  EXPECT_FALSE(module);
  EXPECT_EQ(module.GetInitStatus(), UNINITIALIZED);
  EXPECT_TRUE(log_->Contains("Multi-device containers are not supported"));
  EXPECT_EQ(module.Run(true), UNINITIALIZED);
  EXPECT_EQ(module.GetInputNum(), 0u);
}

TEST_F(ModuleLoadTest, BackendOfTheTarget) {
  RegisterModuleBackend("ModuleDefaultBackend");  // VORN_BACKEND names it for this test
  // The name expected is that of the backend found and not the target as written, so the alias
  // gives the registered name and a failed lookup gives none.
  struct Case {
    const char* target;
    Status status;
    const char* backend;
  } const cases[] = {
      {kModuleBackend, OK, kModuleBackend},
      {kModuleBackendAlias, OK, kModuleBackend},
      {"", OK, "ModuleDefaultBackend"},
      {"nowhere", UNSUPPORTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    tools::ModelPlan plan = Sample("add");
    plan.Target(c.target);
    const ModelBytes bytes = Build(plan);
    Module module;
    EXPECT_EQ(module.LoadModel(bytes.data(), bytes.size()), c.status);
    EXPECT_EQ(module.GetBackendName(), c.backend);
    EXPECT_EQ(static_cast<bool>(module), c.status == OK);
  }
  EXPECT_TRUE(log_->Contains("backend_name = nowhere"));
}

TEST_F(ModuleLoadTest, FailedLoadStillYieldsAModule) {
  tools::ModelPlan plan = Sample("add");
  // A wrong magic number does not stop the file from being verified as a model; it is refused
  // later, during initialization. That is why the handle keeps a failed implementation here, where
  // unverifiable bytes leave it empty.
  plan.header->magic = 1;
  const std::string path = WriteFile(Build(plan), "bad_magic.ymx");
  const Module module = Module::LoadFromFile(path);
  EXPECT_TRUE(module.impl());
  EXPECT_FALSE(module);
  EXPECT_EQ(module.GetInitStatus(), UNINITIALIZED);
  // LoadFromFile returns only the module, whose status says no more than UNINITIALIZED. Calling
  // LoadModel directly gives the reason for the failure.
  Module again;
  EXPECT_EQ(again.LoadModel(path), ERR_UNDEFINED);
}

TEST_F(ModuleLoadTest, OptionWithoutDevicesNeedsAWeightManager) {
  const ModelBytes bytes = BuildSample("add");
  // A default device manager names no device, and the option brings no weight manager to take its
  // place.
  Module::Option option(DevManager{});
  Module module;
  EXPECT_EQ(module.LoadModel(bytes.data(), bytes.size(), option), INVALID_ARGUMENT);
  EXPECT_TRUE(log_->Contains("option.impl()->MutableDevManager().GetInitStatus() == OK"));
}

TEST_F(ModuleLoadTest, DeviceOfTheOption) {
  const ModelBytes bytes = BuildSample("add");
  // The fixture's backend has two devices, so 1 is the last valid index and 5 lies outside.
  Module on_one = Module::LoadFromMem(bytes.data(), bytes.size(), Module::Option(1));
  EXPECT_TRUE(on_one);
  Module on_missing = Module::LoadFromMem(bytes.data(), bytes.size(), Module::Option(5));
  EXPECT_FALSE(on_missing);
}

TEST_F(ModuleLoadTest, MovedFromOptionLoadsWithTheDefaults) {
  const ModelBytes bytes = BuildSample("add");
  Module::Option option;
  // Empties the first option, which is then passed to the load and must act like a fresh one.
  Module::Option taken = std::move(option);
  Module module;
  EXPECT_EQ(module.LoadModel(bytes.data(), bytes.size(), option),
            OK);  // NOLINT(bugprone-use-after-move)
}

TEST_F(ModuleLoadTest, ModulesOfOneWeightManagerShareTheirWeights) {
  const ModelBytes bytes = BuildSample("add");
  Module::WeightManager shared =
      Module::WeightManager::CreateWeightManager(DevManager::Create(0, kModuleBackend));
  Module::Option option(shared);
  // Sized up front: each thread writes to its own element, and the vector must not grow while the
  // threads hold references into it.
  std::vector<Module> modules(4);
  std::vector<std::thread> loaders;
  for (Module& module : modules) {
    // All loads use the same bytes and option at once, so the shared weight manager is exercised
    // from several threads. Capturing by reference works because the bytes, the option and the
    // modules outlive the threads, which are joined below.
    loaders.emplace_back([&] { module = Module::LoadFromMem(bytes.data(), bytes.size(), option); });
  }
  for (std::thread& loader : loaders) {
    // Every loader has to finish before the modules are read, as the assignments happen on the
    // other threads.
    loader.join();
  }
  for (Module& module : modules) {
    EXPECT_TRUE(module);
    EXPECT_EQ(module.GetMemSize().front(), modules[0].GetMemSize().front())
        << "one weight block for all";
  }
}

}  // namespace
}  // namespace vorn::testing
