#pragma once

#include <string_view>

// The tags of tagged log statements. Each tag is one type, so every statement
// with the same level and tag shares one cached gate.
#define VORN_DEFINE_LOG_TAG(name)                              \
  struct name {                                                \
    static constexpr std::string_view Text() { return #name; } \
  }

namespace vorn::log_tag {

VORN_DEFINE_LOG_TAG(VORN);
VORN_DEFINE_LOG_TAG(Buffer);
VORN_DEFINE_LOG_TAG(Env);
VORN_DEFINE_LOG_TAG(PROFILER);
VORN_DEFINE_LOG_TAG(Profile);
VORN_DEFINE_LOG_TAG(MMAP);
VORN_DEFINE_LOG_TAG(Init);
VORN_DEFINE_LOG_TAG(OPTION);
VORN_DEFINE_LOG_TAG(Jit);
VORN_DEFINE_LOG_TAG(OpTaskLaunch);
VORN_DEFINE_LOG_TAG(PROFILE);
VORN_DEFINE_LOG_TAG(TensorValue);
VORN_DEFINE_LOG_TAG(PARAMS);
VORN_DEFINE_LOG_TAG(Module);
VORN_DEFINE_LOG_TAG(Stream);
VORN_DEFINE_LOG_TAG(CopyTo);
VORN_DEFINE_LOG_TAG(SelectROI);
VORN_DEFINE_LOG_TAG(Copy);
VORN_DEFINE_LOG_TAG(Execute);
VORN_DEFINE_LOG_TAG(Load);
VORN_DEFINE_LOG_TAG(Param);
VORN_DEFINE_LOG_TAG(WeightManager);
VORN_DEFINE_LOG_TAG(Resizer);

}  // namespace vorn::log_tag
