// Where float16's rounding leaves a value's magnitude behind, and the narrow float types' largest values.
#pragma once

namespace vexa {

// The float16 rounding takes magnitudes from this one on to inf.
inline constexpr double kFloat16RoundsToInf = 65520.0;
// float16's smallest step, 2^-24: the rounding takes magnitudes up to half of it to zero.
inline constexpr double kFloat16Step = 0x1p-24;
// Below 2^-19 float16 keeps at most 5 of its 11 significant bits (32 of its smallest steps).
inline constexpr double kFloat16FewDigits = 0x1p-19;

// The largest finite values of the narrow float types.
inline constexpr double kFloat16Largest = 65504.0;
inline constexpr double kBfloat16Largest = 0x1.fep127;
inline constexpr double kTfloat32Largest = 0x1.ffcp127;

}  // namespace vexa
