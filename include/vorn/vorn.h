#pragma once

// Umbrella header of the public API.
#include "vorn/vorn_buffer.h"
#include "vorn/vorn_dev_manager.h"
#include "vorn/vorn_device.h"
#include "vorn/vorn_export.h"
#include "vorn/vorn_log_handler.h"
#include "vorn/vorn_module.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_stream.h"
#include "vorn/vorn_tensor.h"
#include "vorn/vorn_tensor_info.h"
#include "vorn/vorn_types.h"
#include "vorn/vorn_version.h"
