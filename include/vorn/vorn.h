#pragma once

// Umbrella header of the public API.
#include "vorn/vorn_export.h"
#include "vorn/vorn_log_handler.h"
#include "vorn/vorn_status.h"
#include "vorn/vorn_types.h"
