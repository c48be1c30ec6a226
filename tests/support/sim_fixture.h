#pragma once

// Loading the device simulator in a test, as the runtime loads it.
//
// The simulator's builds and fixture directories come from the compile
// definitions of the CMake target vorn_sim_test_env; a test target that uses
// DefaultSimPaths() links it (LIBS vorn_sim_test_env).

#include <memory>
#include <string>
#include <vector>

// Until vorn_test_support links vorn_sim_test_env, found relative to this file.
#include "../../sim/include/vorn_sim/control.h"
#include "vorn_vsa_api.h"

namespace vorn::test {

struct SimPaths {
  std::string library_dir;                   // the complete build
  std::string partial_dir;                   // a build without `partial_omitted`
  std::vector<std::string> partial_omitted;  // plain names, e.g. "vsa_mem_copy"
  std::string missing_dir;                   // holds no library
  std::string broken_dir;                    // files of the library's names, not loadable
  std::string library_file;                  // simulator file name ("libriscv.so")
  std::string hardware_file;                 // hardware file name, a link to the same build

  std::string LibraryPath() const { return library_dir + "/" + library_file; }
};

// "a,b" -> {"a", "b"}; "" -> {}.
std::vector<std::string> SplitNames(const std::string& text);

#ifdef VORN_SIM_LIBRARY_DIR
inline SimPaths DefaultSimPaths() {
  return SimPaths{VORN_SIM_LIBRARY_DIR,  VORN_SIM_PARTIAL_DIR, SplitNames(VORN_SIM_PARTIAL_OMITTED),
                  VORN_SIM_MISSING_DIR,  VORN_SIM_BROKEN_DIR,  VORN_SIM_LIBRARY_FILE,
                  VORN_SIM_HARDWARE_FILE};
}
#endif

// Points the runtime's driver search at `dir` (VORN_RUNTIME_PATH) and selects
// the simulator platform (ZRTL_PLATFORM=ISIM) or the hardware path. Call it at
// the very start of a test: the runtime reads both once per process.
void UseDriverDir(const std::string& dir, bool simulator_platform = true);

// Simulator settings the runtime's one-time device discovery depends on;
// written to the environment, so call before the simulator's first call.
struct SimSettings {
  int device_count = 4;
  uint64_t reserved_bytes = 0;  // 0: the simulator's default
  uint64_t drm_bytes = 0;
  uint32_t sync_timeout_ms = 0;
  std::string failures;  // VORNSIM_FAIL
};
void ApplySimSettings(const SimSettings& settings);

// The vsa_ entry points by plain name.
struct VsaFunctions {
#define VORN_TEST_VSA_MEMBER(name, ret, params) name##_fn name = nullptr;
  VSA_API_FUNCTIONS(VORN_TEST_VSA_MEMBER)
#undef VORN_TEST_VSA_MEMBER
};

// The control functions.
struct SimControl {
#define VORN_TEST_CONTROL_MEMBER(name, ret, params) name##_fn name = nullptr;
  VORNSIM_CONTROL_FUNCTIONS(VORN_TEST_CONTROL_MEMBER)
#undef VORN_TEST_CONTROL_MEMBER
};

// The simulator's call log, oldest first; only the calls of `function` when
// one is named (e.g. "vsa_kernel_launch"). A record that cannot be read fails
// the test.
std::vector<vornsim_call_record_t> LoggedCalls(const SimControl& control,
                                               const char* function = nullptr);

// The simulator library opened with dlopen; opening the file the runtime
// loaded gives the same instance. Missing symbols stay null.
class SimLibrary {
 public:
  // Null with `error` set when the file cannot be loaded.
  static std::unique_ptr<SimLibrary> Open(const std::string& path, std::string* error = nullptr);
  ~SimLibrary();
  SimLibrary(const SimLibrary&) = delete;
  SimLibrary& operator=(const SimLibrary&) = delete;

  void* Symbol(const std::string& name) const;
  // The entry points under their plain or their "sim_" names.
  const VsaFunctions& vsa(bool sim_names = false) const { return sim_names ? sim_ : plain_; }
  const SimControl& control() const { return control_; }
  void* handle() const { return handle_; }

 private:
  explicit SimLibrary(void* handle);

  void* handle_;
  VsaFunctions plain_;
  VsaFunctions sim_;
  SimControl control_;
};

}  // namespace vorn::test
