#pragma once

#include <cstdint>

#include "vorn_sim/program.h"

namespace vorn::sim {

bool IsElemType(uint8_t type);

float HalfToFloat(uint16_t half);
// Rounds to nearest even; too large gives infinity.
uint16_t FloatToHalf(float value);

// The element's value; exact for every type.
double LoadNumber(ElemType type, const uint8_t* element);
// Integer types: rounded to nearest even, saturated, NaN stored as 0.
void StoreNumber(ElemType type, double value, uint8_t* element);

enum class BinaryOp { kAdd, kSub, kMul, kMax };

// out[i] = a[i] op b[broadcast ? 0 : i]; integers wrap, FLOAT16 is computed in FLOAT32.
void ApplyBinary(BinaryOp op, ElemType type, const uint8_t* a, const uint8_t* b, bool broadcast,
                 uint64_t count, uint8_t* out);

}  // namespace vorn::sim
