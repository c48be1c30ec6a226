#pragma once

// Symbols of the public API are the only ones the shared library exports.
#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif
