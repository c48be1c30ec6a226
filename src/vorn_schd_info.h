#pragma once

// The schedule-information block ("QZVB"): the executor that launches a
// kernel and the schedule values of every device of the run.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vorn_schedule_info_generated.h"

namespace vorn::binary {

// A finished block: default values are left out (executor id 0 reads back as
// 0), an empty list is written as an empty vector.
std::unique_ptr<flatbuffers::FlatBufferBuilder> BuildExtCfg(
    int32_t executor_id, const std::vector<SchdInfo>& schd_infos);

// The root of a block, null when the bytes are not a complete "QZVB" block.
const ExtCfg* ReadExtCfg(const uint8_t* data, uint64_t size);

}  // namespace vorn::binary
