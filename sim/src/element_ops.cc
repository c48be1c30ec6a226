/*
 * Reads, converts and computes single tensor elements held as raw bytes. Conversions pass through
 * double: LoadNumber widens an element and StoreNumber rounds and clamps it to the target type.
 * Element-wise arithmetic takes another path in ApplyBinary, where integers are handled as 64-bit
 * patterns to get wrap-around, and FLOAT16 is widened to float and narrowed after each operation.
 * The functions keep no state and check no bounds, so callers must pass valid types and large
 * enough buffers.
 */
#include "element_ops.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn::sim {
namespace {

// Goes through memcpy because an element may lie at any byte offset, where a direct typed read
// would be undefined.
template <typename T>
T Load(const uint8_t* element) {
  T value;
  std::memcpy(&value, element, sizeof(T));
  return value;
}

template <typename T>
void Store(T value, uint8_t* element) {
  std::memcpy(element, &value, sizeof(T));
}

bool IsSigned(ElemType type) {
  return type == ElemType::kInt8 || type == ElemType::kInt16 || type == ElemType::kInt32;
}

// Integer elements as 64-bit patterns, sign- or zero-extended.
uint64_t LoadBits(ElemType type, const uint8_t* element) {
  switch (type) {
    case ElemType::kInt8: return static_cast<uint64_t>(static_cast<int64_t>(Load<int8_t>(element)));
    case ElemType::kUint8: return Load<uint8_t>(element);
    case ElemType::kInt16:
      return static_cast<uint64_t>(static_cast<int64_t>(Load<int16_t>(element)));
    case ElemType::kUint16: return Load<uint16_t>(element);
    case ElemType::kInt32:
      return static_cast<uint64_t>(static_cast<int64_t>(Load<int32_t>(element)));
    case ElemType::kUint32: return Load<uint32_t>(element);
    case ElemType::kFloat16:
    case ElemType::kFloat32: break;
  }
  return 0;
}

// Keeps the low bytes (little-endian host): wrap-around.
void StoreBits(ElemType type, uint64_t bits, uint8_t* element) {
  std::memcpy(element, &bits, ElemSize(type));
}

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. For
// INT8, 300 becomes 127 and 2.5 becomes 2.
template <typename T>
void StoreSaturated(double value, uint8_t* element) {
  // NaN compares false with both limits and would reach the cast unclamped.
  if (std::isnan(value)) value = 0.0;
  value = std::nearbyint(value);
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  Store<T>(static_cast<T>(value < low ? low : (value > high ? high : value)), element);
}

// Finite values beyond FLT_MAX are turned into infinity by hand, because the plain cast is
// undefined for them.
float ToFloat(double value) {
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    const float infinity = std::numeric_limits<float>::infinity();
    return value > 0 ? infinity : -infinity;
  }
  return static_cast<float>(value);
}

float FloatOp(BinaryOp op, float a, float b) {
  switch (op) {
    case BinaryOp::kAdd: return a + b;
    case BinaryOp::kSub: return a - b;
    case BinaryOp::kMul: return a * b;
    case BinaryOp::kMax:
      // A comparison with NaN is false and would just pick b, so NaN in either operand is passed
      // on explicitly.
      if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
      return a > b ? a : b;
  }
  return 0.0f;
}

// Unsigned arithmetic wraps without undefined behavior, and the low bytes are the same for signed
// types: INT8 100 + 100 gives 200, stored as -56. Only kMax depends on the sign.
uint64_t IntegerOp(BinaryOp op, bool is_signed, uint64_t a, uint64_t b) {
  switch (op) {
    case BinaryOp::kAdd: return a + b;
    case BinaryOp::kSub: return a - b;
    case BinaryOp::kMul: return a * b;
    case BinaryOp::kMax:
      if (is_signed) return static_cast<int64_t>(a) > static_cast<int64_t>(b) ? a : b;
      return a > b ? a : b;
  }
  return 0;
}

}  // namespace

bool IsElemType(uint8_t type) { return type < kElemTypeCount; }

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit: the value is mantissa * 2^-24. Negating
    // the magnitude keeps -0.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  uint32_t bits = 0;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFF) {
    // Bit 0x200 keeps a NaN a NaN when its set bits are all among the 13 dropped, which would
    // otherwise leave infinity.
    return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0u));
  }
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  if (half_exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (half_exponent <= 0) {
    // Below 2^-25, less than half the smallest subnormal, so only the sign remains. An exponent of
    // -10 can still round up to 1.
    if (half_exponent < -10) return static_cast<uint16_t>(sign);
    const uint32_t full = mantissa | 0x800000u;
    // A normal result drops 13 bits, a subnormal one more for each step down: 2^-24 has
    // half_exponent -9, shift 23 and result 1.
    const uint32_t shift = static_cast<uint32_t>(14 - half_exponent);
    uint32_t result = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (result & 1u) != 0)) ++result;
    return static_cast<uint16_t>(sign | result);
  }
  uint32_t result = sign | (static_cast<uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  // A carry out of the mantissa correctly raises the exponent: 65520 is a tie at 0x7BFF, which is
  // odd, and becomes 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0)) ++result;
  return static_cast<uint16_t>(result);
}

double LoadNumber(ElemType type, const uint8_t* element) {
  switch (type) {
    case ElemType::kInt8: return Load<int8_t>(element);
    case ElemType::kUint8: return Load<uint8_t>(element);
    case ElemType::kInt16: return Load<int16_t>(element);
    case ElemType::kUint16: return Load<uint16_t>(element);
    case ElemType::kInt32: return Load<int32_t>(element);
    case ElemType::kUint32: return Load<uint32_t>(element);
    case ElemType::kFloat16: return HalfToFloat(Load<uint16_t>(element));
    case ElemType::kFloat32: return Load<float>(element);
  }
  return 0.0;
}

void StoreNumber(ElemType type, double value, uint8_t* element) {
  switch (type) {
    case ElemType::kInt8: return StoreSaturated<int8_t>(value, element);
    case ElemType::kUint8: return StoreSaturated<uint8_t>(value, element);
    case ElemType::kInt16: return StoreSaturated<int16_t>(value, element);
    case ElemType::kUint16: return StoreSaturated<uint16_t>(value, element);
    case ElemType::kInt32: return StoreSaturated<int32_t>(value, element);
    case ElemType::kUint32: return StoreSaturated<uint32_t>(value, element);
    case ElemType::kFloat16: return Store<uint16_t>(FloatToHalf(ToFloat(value)), element);
    case ElemType::kFloat32: return Store<float>(ToFloat(value), element);
  }
}

// Both operands are read before the result is stored, so out may equal a; a broadcast b must not
// overlap out, or later elements would see a changed value.
void ApplyBinary(BinaryOp op, ElemType type, const uint8_t* a, const uint8_t* b, bool broadcast,
                 uint64_t count, uint8_t* out) {
  const size_t size = ElemSize(type);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* left = a + i * size;
    const uint8_t* right = b + (broadcast ? 0 : i * size);
    uint8_t* result = out + i * size;
    if (type == ElemType::kFloat32) {
      Store<float>(FloatOp(op, Load<float>(left), Load<float>(right)), result);
    } else if (type == ElemType::kFloat16) {
      const float value =
          FloatOp(op, HalfToFloat(Load<uint16_t>(left)), HalfToFloat(Load<uint16_t>(right)));
      Store<uint16_t>(FloatToHalf(value), result);
    } else {
      StoreBits(type, IntegerOp(op, IsSigned(type), LoadBits(type, left), LoadBits(type, right)),
                result);
    }
  }
}

}  // namespace vorn::sim
