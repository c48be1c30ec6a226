/*
 * Checks how a backend name, given by alias, registered name or environment variable, leads to a
 * registered creator, and what the factory refuses. The tests put a fake backend into the
 * process-wide factory, then ask it to resolve names, count devices and build backends and weight
 * managers, comparing results and captured log lines. Environment variables have to be set or
 * cleared before the first query, because the names read from them stay for the life of the
 * process. For that reason the tests that expect different defaults cannot share one process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn/vorn_device.h"
#include "vorn_backend.h"

namespace vorn {
namespace {

using binary::BackendFactory;
using testing::FakeDevice;
using testing::kFakeBackendAlias;
using testing::kFakeBackendName;

// Counts messages, not occurrences: a message that holds the fragment twice still adds 1. Callers
// rely on this to tell "logged once" from "logged on each call".
size_t CountContaining(const std::vector<std::string>& messages, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& message : messages) {
    n += message.find(fragment) != std::string::npos ? 1 : 0;
  }
  return n;
}

// ---- name resolution: one process per row, since the forced and default
// names are kept once read.

struct ResolveRow {
  const char* label;
  const char* force;    // VORN_FORCE_BACKEND, null: unset
  const char* backend;  // VORN_BACKEND, null: unset
  std::string name;
  std::string resolved;
  std::string valid;      // GetValidBackendName(name)
  int64_t device_num;     // GetDeviceNum(name)
  size_t empty_warnings;  // "Empty backend name, use " lines for two resolutions
};

// GoogleTest prints a parameter through this operator, so a failing row shows its label instead of
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ResolveRow& row) { return os << row.label; }

class ResolveTest : public ::testing::TestWithParam<ResolveRow> {};

TEST_P(ResolveTest, ResolvesAsTheTableSays) {
  const ResolveRow& row = GetParam();
  // A null entry makes no setenv call, so such a row relies on the variable being absent from the
  // environment the process starts in. Both variables must be in place before the first factory
  // call below.
  if (row.force != nullptr) {
    setenv("VORN_FORCE_BACKEND", row.force, 1);
  }
  if (row.backend != nullptr) {
    setenv("VORN_BACKEND", row.backend, 1);
  }
  // Capturing starts before registration and before the first resolution, because the line about a
  // forced backend is expected once in the whole run and would be lost if it came earlier.
  auto capture = testing::CaptureAllLogLines();
  testing::RegisterFakeBackend();
  BackendFactory* factory = BackendFactory::Instance();

  // The same request is made twice on purpose: the second call has to give the same name and, for
  // an empty one, log its own warning. That makes the 2 in the table, and the two queries that
  // follow add no further warning.
  EXPECT_EQ(factory->ResolveBackendName(row.name), row.resolved);
  EXPECT_EQ(factory->ResolveBackendName(row.name), row.resolved);
  EXPECT_EQ(BackendFactory::GetValidBackendName(row.name), row.valid);
  // The count depends on both steps, validation of the name as given and lookup of the resolved
  // one. In the ForcedWinsOverAlias row "other" fails validation and gives -1, although it
  // resolves to the fake backend. In ForcedWinsOverEmpty the default name passes validation and
  // the forced fake then reports its 2 devices.
  EXPECT_EQ(GetDeviceNum(row.name), row.device_num);

  const std::vector<std::string> messages = capture->Messages();
  EXPECT_EQ(CountContaining(messages, "Empty backend name, use "), row.empty_warnings);
  // A variable set to an empty string counts as no forcing, so no such line is demanded for that
  // row.
  if (row.force != nullptr && std::string(row.force).size() > 0) {
    EXPECT_EQ(CountContaining(messages, std::string("Force using VORN_FORCE_BACKEND = ") +
                                            row.force + " as only backend"),
              1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ResolveTest,
    ::testing::Values(
        ResolveRow{"Alias", nullptr, nullptr, "fake", kFakeBackendName, "fake", 2, 0},
        ResolveRow{"RegisteredName", nullptr, nullptr, kFakeBackendName, kFakeBackendName,
                   kFakeBackendName, 2, 0},
        ResolveRow{"UnknownKept", nullptr, nullptr, "nope", "nope", "", -1, 0},
        // The built-in default is the first family's backend, registered while
        // the library loads; no driver library is found here, so no device.
        ResolveRow{"EmptyBuiltinDefault", nullptr, nullptr, "", "Ra5VsaBackend", "Ra5VsaBackend", 0,
                   2},
        ResolveRow{"EmptyEnvDefault", nullptr, kFakeBackendName, "", kFakeBackendName,
                   kFakeBackendName, 2, 2},
        ResolveRow{"EmptyEnvDefaultUnregistered", nullptr, "Missing", "", "Missing", "", -1, 2},
        ResolveRow{"ForcedWinsOverAlias", kFakeBackendName, nullptr, "other", kFakeBackendName, "",
                   -1, 0},
        ResolveRow{"ForcedWinsOverEmpty", kFakeBackendName, nullptr, "", kFakeBackendName,
                   "Ra5VsaBackend", 2, 0},
        ResolveRow{"ForcedAliasName", kFakeBackendName, nullptr, "fake", kFakeBackendName, "fake",
                   2, 0},
        // Validation ignores forcing, the lookup then finds nothing.
        ResolveRow{"ForcedButUnregistered", "Missing", nullptr, "fake", "Missing", "fake", -1, 0},
        ResolveRow{"ForcedEmptyIsNoForce", "", nullptr, "fake", kFakeBackendName, "fake", 2, 0}),
    [](const ::testing::TestParamInfo<ResolveRow>& info) { return info.param.label; });

// The name is kept, but the notice is logged per request, so two calls give two lines. No backend
// is registered here: the default name is returned without a need for it to exist.
TEST(DefaultBackendTest, EnvironmentDefaultWarnsOnEveryRequest) {
  setenv("VORN_BACKEND", kFakeBackendName, 1);
  auto capture = testing::CaptureAllLogLines();
  EXPECT_STREQ(BackendFactory::GetDefaultBackendName(), kFakeBackendName);
  EXPECT_STREQ(BackendFactory::GetDefaultBackendName(), kFakeBackendName);
  EXPECT_EQ(CountContaining(capture->Messages(), std::string("Using VORN_BACKEND = ") +
                                                     kFakeBackendName + " as default backend"),
            2u);
}

TEST(DefaultBackendTest, LaterEnvironmentChangesHaveNoEffect) {
  unsetenv("VORN_BACKEND");
  unsetenv("VORN_FORCE_BACKEND");
  testing::RegisterFakeBackend();
  BackendFactory* factory = BackendFactory::Instance();
  // This first resolution fixes both the default and the absence of a forced name. The setenv
  // calls below come too late to change either.
  EXPECT_EQ(factory->ResolveBackendName(""), "Ra5VsaBackend");
  setenv("VORN_BACKEND", kFakeBackendName, 1);
  setenv("VORN_FORCE_BACKEND", kFakeBackendName, 1);
  EXPECT_EQ(factory->ResolveBackendName(""), "Ra5VsaBackend");
  // The alias leads to this name with or without forcing, so it is the check on the empty name
  // just above that shows the forced name being ignored.
  EXPECT_EQ(factory->ResolveBackendName("fake"), kFakeBackendName);
  EXPECT_STREQ(BackendFactory::GetDefaultBackendName(), "Ra5VsaBackend");
}

// ---- lookups

class RegistryTest : public ::testing::Test {
 protected:
  // The variables are cleared before registration, so that neither a forced name nor another
  // default redirects the lookups of these tests.
  void SetUp() override {
    unsetenv("VORN_FORCE_BACKEND");
    unsetenv("VORN_BACKEND");
    capture_ = testing::CaptureAllLogLines();
    device_ = testing::RegisterFakeBackend();
  }
  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<FakeDevice> device_;
};

// Validation accepts aliases, while GetDeviceAPI_ searches by registered name alone. A caller
// holding an alias has to pass it through ResolveBackendName first, or it gets null and a logged
// check.
TEST_F(RegistryTest, DeviceInterfaceIsFoundByNameButNotByAlias) {
  EXPECT_TRUE(BackendFactory::IsValidBackend("fake"));
  EXPECT_TRUE(BackendFactory::IsValidBackend(kFakeBackendName));
  EXPECT_FALSE(BackendFactory::IsValidBackend("nope"));
  EXPECT_EQ(BackendFactory::Instance()->GetDeviceAPI_(kFakeBackendName), device_);
  EXPECT_EQ(BackendFactory::Instance()->GetDeviceAPI_("fake"), nullptr);
  EXPECT_TRUE(
      capture_->Contains("'iter != factory_map_.end()' FAILED! [Status: 0] Invalid "
                         "backend name  fake"));
}

TEST_F(RegistryTest, SecondRegistrationReplacesTheFirst) {
  auto second = testing::RegisterFakeBackend(kFakeBackendName, "", 5);
  BackendFactory* factory = BackendFactory::Instance();
  EXPECT_EQ(factory->GetDeviceAPI_(kFakeBackendName), second);
  // The alias maps to a name and not to a device, so "fake" from the first registration now
  // reaches the second device and its count of 5.
  EXPECT_EQ(factory->GetDeviceAPI_(factory->ResolveBackendName("fake")), second);
  EXPECT_EQ(GetDeviceNum("fake"), 5);
}

TEST_F(RegistryTest, GetDeviceNumReportsAnUnknownBackendThroughTheCheck) {
  EXPECT_EQ(GetDeviceNum("nope"), -1);
  EXPECT_TRUE(capture_->Contains("'binary::BackendFactory::IsValidBackend(name)' FAILED!"));
  // A negative count can also come from the device itself. Only the sign is tested, so callers
  // should compare with 0 rather than with -1.
  device_->SetDeviceNum(-3);
  EXPECT_LT(GetDeviceNum("fake"), 0);
}

TEST_F(RegistryTest, WeightManagerIsMadeForTheResolvedBackendAndDevice) {
  // Unlike Create_, this call takes an alias and resolves it by itself.
  std::shared_ptr<binary::WeightManagerBase> manager =
      BackendFactory::CreateWeightManager("fake", 1);
  auto* fake = dynamic_cast<testing::FakeWeightManager*>(manager.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->DevApi(), device_);
  EXPECT_EQ(fake->device_id(), 1);
  EXPECT_EQ(BackendFactory::CreateWeightManager("nope", 0), nullptr);
  EXPECT_TRUE(capture_->Contains("Invalid backend name  nope"));
}

TEST_F(RegistryTest, CreateKeepsTheCreatorInTheBackend) {
  // The caller owns the backend that Create_ returns, hence the unique_ptr.
  std::unique_ptr<binary::BackendBase> backend(
      BackendFactory::Instance()->Create_(kFakeBackendName));
  ASSERT_NE(backend, nullptr);
  ASSERT_NE(backend->creator_, nullptr);
  EXPECT_EQ(backend->creator_->name, kFakeBackendName);
  // A fresh BackendCreator has core_num 1, so 3 shows that the backend holds the creator that was
  // registered and not a default one.
  EXPECT_EQ(backend->creator_->core_num, 3);
  EXPECT_EQ(BackendFactory::Instance()->Create_("fake"), nullptr);
}

// Counts live instances, to show that a refused backend is deleted.
class CountedBackend : public testing::FakeBackend {
 public:
  CountedBackend() { ++live; }
  ~CountedBackend() override { --live; }
  static std::atomic<int> live;
};
std::atomic<int> CountedBackend::live{0};

// A true flag means the part is supplied. The check field is the expression text expected in the
// log when that part is absent.
struct MissingPart {
  const char* label;
  bool backend_fn;
  bool weight_manager_fn;
  bool get_device;
  const char* check;
};

std::ostream& operator<<(std::ostream& os, const MissingPart& part) { return os << part.label; }

class IncompleteCreatorTest : public ::testing::TestWithParam<MissingPart> {};

TEST_P(IncompleteCreatorTest, IsRefusedAndItsBackendDeleted) {
  const MissingPart& part = GetParam();
  auto capture = testing::CaptureAllLogLines();
  // Taken by reference, so the edits below change the creator held by the factory and not a copy
  // of it.
  auto& creator = BackendFactory::Instance()->Register<CountedBackend>("Incomplete");
  // get_device returns a reference to a shared_ptr, so that pointer object needs a home that
  // outlives the call. The outer shared_ptr provides it, and the lambda's captured copy keeps it
  // alive after this test body ends.
  auto device =
      std::make_shared<std::shared_ptr<binary::DeviceBase>>(std::make_shared<FakeDevice>());
  if (part.get_device) {
    creator->get_device = [device]() -> std::shared_ptr<binary::DeviceBase>& { return *device; };
  }
  if (part.weight_manager_fn) {
    creator->weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>&,
                                    int) -> binary::WeightManagerBase* { return nullptr; };
  }
  if (!part.backend_fn) {
    creator->backend_fn = nullptr;
  }
  EXPECT_FALSE(creator->Valid());
  // Valid() has just run its checks, so the log is emptied to make sure the lines matched below
  // come from Create_.
  capture->Clear();
  EXPECT_EQ(BackendFactory::Instance()->Create_("Incomplete"), nullptr);
  // Zero is reached in two ways: with a factory function, a backend is built and then destroyed on
  // refusal; without one, none is built.
  EXPECT_EQ(CountedBackend::live.load(), 0);
  EXPECT_TRUE(capture->Contains(std::string("'") + part.check + "' FAILED!"));
  // Without a factory function no backend is made, so none is checked.
  EXPECT_EQ(capture->Contains("'backend->creator_->Valid()' FAILED!"), part.backend_fn);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, IncompleteCreatorTest,
    ::testing::Values(MissingPart{"NoBackendFn", false, true, true, "backend_fn"},
                      MissingPart{"NoWeightManager", true, false, true, "weight_manager_fn"},
                      MissingPart{"NoDeviceGetter", true, true, false, "get_device"}),
    [](const ::testing::TestParamInfo<MissingPart>& info) { return info.param.label; });

TEST(CreatorTest, ValidNeedsAllThreeFunctions) {
  binary::BackendCreator creator;
  EXPECT_FALSE(creator.Valid());
  EXPECT_EQ(creator.core_num, 1);
  creator.backend_fn = []() -> binary::BackendBase* { return new testing::FakeBackend(); };
  creator.weight_manager_fn = [](std::shared_ptr<binary::DeviceBase>&,
                                 int) -> binary::WeightManagerBase* { return nullptr; };
  EXPECT_FALSE(creator.Valid());
  // The inner device pointer stays null. Valid() still accepts the creator, so it judges whether
  // the functions are set and not what get_device would return.
  auto device = std::make_shared<std::shared_ptr<binary::DeviceBase>>();
  creator.get_device = [device]() -> std::shared_ptr<binary::DeviceBase>& { return *device; };
  EXPECT_TRUE(creator.Valid());
}

}  // namespace
}  // namespace vorn
