/*
 * Finds and loads a driver library, then looks up its functions by name. The base constructor
 * finishes before a derived loader's members are built, so those members can call Resolve while
 * they are initialised. Failures are logged and leave null pointers behind, which later calls turn
 * into -1.
 */
#include "backend/vorn_dynamic_loader.h"

#include <dlfcn.h>

#include "backend/vorn_library_search.h"
#include "vorn_env.h"
#include "vorn_log.h"

namespace vorn::binary {

namespace {

constexpr const char* kLibrarySuffix = ".so";
constexpr const char* kSimPrefix = "sim_";

// An empty path is refused here: dlopen would hand back the main program.
void* OpenLibrary(const std::string& path) {
  const char* reason = nullptr;
  void* module = nullptr;
  if (!path.empty()) {
    // Clears any older error, so the text read after dlopen belongs to this load.
    dlerror();
    // RTLD_NOW makes unresolved function references fail here instead of at a later call;
    // RTLD_LOCAL keeps the library's symbols from libraries loaded afterwards.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    reason = module == nullptr ? dlerror() : nullptr;
  }
  if (module == nullptr) {
    VORN_LOG(kError) << "Load library from " << path << " failed! "
                     << (reason != nullptr ? reason : "Unknown error");
  }
  return module;
}

}  // namespace

bool IsSimPlatform() {
  static const bool is_sim = GetEnvBool("ZRTL_PLATFORM", "ISIM", false);
  return is_sim;
}

DynamicLoaderBase::DynamicLoaderBase(const char* hardware_name, const char* simulator_name)
    : is_sim_(IsSimPlatform()) {
  const std::string file_name =
      std::string(is_sim_ ? simulator_name : hardware_name) + kLibrarySuffix;
  lib_path_ = FindLibrary({"bin", "."}, file_name, GetLibrarySearchEnvs());
  module_ = OpenLibrary(lib_path_);
}

DynamicLoaderBase::~DynamicLoaderBase() {
  if (module_ != nullptr) {
    // Function pointers taken from the library must not be called after this.
    dlclose(module_);
  }
}

int32_t DynamicLoaderBase::MissingFunction(const std::string& name) const {
  VORN_LOG(kError) << "Load " << name << " from " << lib_path_ << " failed";
  return -1;
}

void* DynamicLoaderBase::Resolve(const char* name) const {
  if (module_ == nullptr) {
    return nullptr;
  }
  // On the simulator my_init is looked up as sim_my_init.
  const std::string symbol = is_sim_ ? std::string(kSimPrefix) + name : std::string(name);
  void* address = dlsym(module_, symbol.c_str());
  if (address == nullptr) {
    VORN_LOG(kError) << "Failed to load function " << symbol;
  }
  return address;
}

}  // namespace vorn::binary
