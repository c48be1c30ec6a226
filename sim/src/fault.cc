#include "fault.h"

#include <algorithm>
#include <cstring>

#include "vorn_sim/control.h"

namespace vorn::sim {
namespace {

uint32_t LowestCore(uint32_t core_mask) {
  for (uint32_t core = 0; core < VSA_CORE_COUNT; ++core) {
    if ((core_mask & (1u << core)) != 0) return core;
  }
  return 0;
}

// The message is printed by the runtime only for a context that counts an
// unsupported op, so every fault of the simulator's own counts one.
DeviceFault SiteFault(const FaultSite& site, uint64_t code, const std::string& message) {
  DeviceFault fault;
  fault.error_type = VSA_ERROR_TYPE_INNER_CHECK;
  fault.core_mask = site.core_mask;
  fault.kernel = site.kernel;
  TileFault tile{};
  tile.tile = LowestCore(site.core_mask) * VSA_TILES_PER_CORE;
  tile.offset = sizeof(vsa_tile_context_head_t);
  tile.error_code = code;
  tile.dsize = sizeof(vsa_tile_record_t);
  tile.record.static_op_index = site.op_index;
  tile.record.dynamic_op_num = site.executed;
  tile.record.unsupported_op_num = 1;
  std::memcpy(tile.record.message, message.data(),
              std::min(message.size(), sizeof(tile.record.message) - 1));
  fault.tiles.push_back(tile);
  return fault;
}

}  // namespace

DeviceFault AccessFault(const FaultSite& site, uint64_t address, uint64_t size, AccessError error,
                        const std::string& what) {
  DeviceFault fault =
      SiteFault(site, VORNSIM_TILE_ERROR_ACCESS, what + ": " + AccessErrorText(error));
  vsa_module_data_t load{};
  load.core = LowestCore(site.core_mask);
  std::memcpy(load.module, "load", 4);
  load.len = 16 * sizeof(uint32_t);
  load.data[4] = static_cast<uint32_t>(address);
  load.data[5] = static_cast<uint32_t>((address >> 32) & 0xFFFFu);
  load.data[9] = static_cast<uint32_t>(std::min<uint64_t>(size, 0x1FFFFu));
  fault.modules.push_back(load);
  return fault;
}

DeviceFault CheckFault(const FaultSite& site, uint64_t code, const std::string& message) {
  return SiteFault(site, code, message);
}

void WriteTileContexts(const DeviceFault& fault, uint8_t* buffer) {
  for (const TileFault& tile : fault.tiles) {
    if (tile.tile >= VSA_TILE_CONTEXT_COUNT) continue;
    uint8_t* context = buffer + static_cast<size_t>(tile.tile) * VSA_TILE_CONTEXT_SIZE;
    // The record goes where the offset points, cut at the context's end; the
    // head is written last, so it wins where a record overlaps it.
    const size_t offset = tile.offset & VSA_TILE_OFFSET_MASK;
    const size_t room = VSA_TILE_CONTEXT_SIZE - offset;
    std::memcpy(context + offset, &tile.record, std::min(room, sizeof(tile.record)));
    vsa_tile_context_head_t head{};
    head.error_code = tile.error_code;
    head.offset = tile.offset;
    head.dsize = tile.dsize;
    std::memcpy(context, &head, sizeof(head));
  }
}

}  // namespace vorn::sim
