/*
 * Prepares the process environment for the device simulator and reaches into the loaded library
 * from a test. UseDriverDir and ApplySimSettings write environment variables, so they have to run
 * before the runtime and the simulator read them. SimLibrary::Open loads the library and its
 * constructor fills the function tables; LoggedCalls then uses the control table to copy out the
 * call log.
 */
#include "sim_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vorn::test {

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream stream(text);
  std::string name;
  while (std::getline(stream, name, ',')) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

void UseDriverDir(const std::string& dir, bool simulator_platform) {
  unsetenv("PELTO_SDK_PATH");
  setenv("VORN_RUNTIME_PATH", dir.c_str(), 1);
  if (simulator_platform) {
    setenv("ZRTL_PLATFORM", "ISIM", 1);
  } else {
    unsetenv("ZRTL_PLATFORM");
  }
}

void ApplySimSettings(const SimSettings& settings) {
  setenv("VORNSIM_DEVICE_COUNT", std::to_string(settings.device_count).c_str(), 1);
  // A zero removes the variable instead of writing "0", which also clears a value left by earlier
  // settings.
  auto set_or_clear = [](const char* name, uint64_t value) {
    if (value == 0) {
      unsetenv(name);
    } else {
      setenv(name, std::to_string(value).c_str(), 1);
    }
  };
  set_or_clear("VORNSIM_RESERVED_BYTES", settings.reserved_bytes);
  set_or_clear("VORNSIM_DRM_BYTES", settings.drm_bytes);
  set_or_clear("VORNSIM_SYNC_TIMEOUT_MS", settings.sync_timeout_ms);
  if (settings.failures.empty()) {
    unsetenv("VORNSIM_FAIL");
  } else {
    setenv("VORNSIM_FAIL", settings.failures.c_str(), 1);
  }
}

std::unique_ptr<SimLibrary> SimLibrary::Open(const std::string& path, std::string* error) {
  // Discards an older error, so the message read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves undefined functions here, so a file with unresolved references fails at load
  // and not at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = dlerror();
      *error = reason != nullptr ? reason : "unknown error";
    }
    return nullptr;
  }
  return std::unique_ptr<SimLibrary>(new SimLibrary(handle));
}

SimLibrary::SimLibrary(void* handle) : handle_(handle) {
// Looks a function up twice, under its plain name and with "sim_" in front. A failed lookup leaves
// null in that slot, so check the pointer before calling it when the build may lack the function.
#define VORN_TEST_RESOLVE_VSA(name, ret, params)            \
  plain_.name = reinterpret_cast<name##_fn>(Symbol(#name)); \
  sim_.name = reinterpret_cast<name##_fn>(Symbol("sim_" #name));
  VSA_API_FUNCTIONS(VORN_TEST_RESOLVE_VSA)
#undef VORN_TEST_RESOLVE_VSA
#define VORN_TEST_RESOLVE_CONTROL(name, ret, params) \
  control_.name = reinterpret_cast<name##_fn>(Symbol(#name));
  VORNSIM_CONTROL_FUNCTIONS(VORN_TEST_RESOLVE_CONTROL)
#undef VORN_TEST_RESOLVE_CONTROL
}

SimLibrary::~SimLibrary() { dlclose(handle_); }

std::vector<vornsim_call_record_t> LoggedCalls(const SimControl& control, const char* function) {
  std::vector<vornsim_call_record_t> calls;
  const uint64_t count = control.vornsim_call_log_size();
  for (uint64_t i = 0; i < count; ++i) {
    vornsim_call_record_t call{};
    EXPECT_EQ(control.vornsim_get_call(i, &call), VSA_SUCCESS) << "call " << i;
    if (function == nullptr || std::strcmp(call.function, function) == 0) {
      calls.push_back(call);
    }
  }
  return calls;
}

void* SimLibrary::Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

}  // namespace vorn::test
