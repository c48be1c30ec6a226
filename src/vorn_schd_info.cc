/*
 * Packs an executor id and a list of schedule structs into a finished FlatBuffers block, and gives
 * typed access to such a block after verifying its bytes.
 */
#include "vorn_schd_info.h"

#include "vorn_check.h"
#include "vorn_log.h"

namespace vorn::binary {
namespace {

constexpr size_t kInitialSize = 1024;
constexpr const char* kIdentifier = "QZVB";

}  // namespace

std::unique_ptr<flatbuffers::FlatBufferBuilder> BuildExtCfg(
    int32_t executor_id, const std::vector<SchdInfo>& schd_infos) {
  auto builder = std::make_unique<flatbuffers::FlatBufferBuilder>(kInitialSize);
  const auto infos = builder->CreateVectorOfStructs(schd_infos);
  builder->Finish(CreateExtCfg(*builder, executor_id, infos), kIdentifier);
  return builder;
}

const ExtCfg* ReadExtCfg(const uint8_t* data, uint64_t size) {
  VORN_CHECK_ERR(data != nullptr, nullptr);
  flatbuffers::Verifier verifier(data, size);
  // Verification has to come first because GetExtCfg merely reinterprets the bytes. The returned
  // root points into `data`, so the caller keeps that memory alive while using it.
  VORN_CHECK_ERR(VerifyExtCfgBuffer(verifier), nullptr, "not a schedule-information block");
  return GetExtCfg(data);
}

}  // namespace vorn::binary
