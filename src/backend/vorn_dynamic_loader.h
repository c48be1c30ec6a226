#pragma once

// Loading a chip family's closed driver library at run time. A family loader
// derives from DynamicLoaderBase and declares one DriverFunction per entry
// point from its table of functions:
//
//   #define MY_FUNCTIONS(X) X(my_init, int, (void)) X(my_read, int, (void* p))
//   class MyLoader : public DynamicLoaderBase {
//    public:
//     MyLoader() : DynamicLoaderBase("libmy_hw", "libmy_sim") {}
//     MY_FUNCTIONS(VORN_DRIVER_FUNCTION)  // members _my_init, _my_read
//   };
//
// The members are resolved in table order once the library is loaded. Each
// is called like the function it stands for; one that was not resolved logs
// and returns -1, so callers treat a missing function like a failed call.

#include <cstdint>
#include <string>

namespace vorn::binary {

// ZRTL_PLATFORM is exactly "ISIM": the simulator's library and names are
// used. Read once per process.
bool IsSimPlatform();

class DynamicLoaderBase {
 public:
  DynamicLoaderBase(const DynamicLoaderBase&) = delete;
  DynamicLoaderBase& operator=(const DynamicLoaderBase&) = delete;

  // Stands in for a function that was not resolved: logs "Load <name> from
  // <path> failed" and returns -1.
  int32_t MissingFunction(const std::string& name) const;

  // The library found by the search; empty when none was found.
  const std::string& lib_path() const { return lib_path_; }
  bool is_sim() const { return is_sim_; }
  bool loaded() const { return module_ != nullptr; }

 protected:
  // Finds `<hardware_name>.so`, or `<simulator_name>.so` on the simulator
  // platform, through the driver search and loads it. Failures are logged;
  // the loader then resolves nothing.
  DynamicLoaderBase(const char* hardware_name, const char* simulator_name);
  ~DynamicLoaderBase();

 private:
  template <typename Fn>
  friend class DriverFunction;

  // The address of `name` ("sim_" in front on the simulator platform), or null
  // (logged when the library is loaded but lacks the symbol).
  void* Resolve(const char* name) const;

  void* module_ = nullptr;
  std::string lib_path_;
  bool is_sim_ = false;
};

template <typename Fn>
class DriverFunction;

template <typename R, typename... Args>
class DriverFunction<R (*)(Args...)> {
 public:
  using Pointer = R (*)(Args...);

  DriverFunction(const DynamicLoaderBase& loader, const char* name)
      : pointer_(reinterpret_cast<Pointer>(loader.Resolve(name))), name_(name), loader_(loader) {}

  R operator()(Args... args) const {
    if (pointer_ == nullptr) {
      return static_cast<R>(loader_.MissingFunction(name_));
    }
    return pointer_(args...);
  }

  // Null when the function was not resolved.
  Pointer get() const { return pointer_; }

 private:
  Pointer pointer_;
  const char* name_;
  const DynamicLoaderBase& loader_;
};

}  // namespace vorn::binary

// One member `_<name>` of a family loader, for an X(name, ret, params) table
// whose function pointer types are named `<name>_fn`.
#define VORN_DRIVER_FUNCTION(name, ret, params) \
  ::vorn::binary::DriverFunction<name##_fn> _##name{*this, #name};
