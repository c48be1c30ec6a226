/*
 * Fills a schedule record from the logic id alone, ignoring the device id.
 */
#include "vorn_backend.h"
#include "vorn_schedule_info_generated.h"

namespace vorn::binary {

Status DeviceBase::GetSchdInfo(uint16_t logic_id, int /*device_id*/, SchdInfo& schd_info) {
  schd_info = SchdInfo(0, logic_id, 0, logic_id);
  return Status::OK;
}

}  // namespace vorn::binary
