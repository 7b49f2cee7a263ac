// Rounding to the nearest whole number, halves away from zero, as round()
// and lround() do, in code the compiler writes out in place: they were
// libsct's only calls into the maths library, and libm.so is one more
// library for the loader to map at every start of the tool.
#ifndef LIBSCT_ROUNDING_H
#define LIBSCT_ROUNDING_H

#include <climits>
#include <cmath>

namespace sct {

// round(value): NaN, the infinities and every double from 2^52 up, which
// are whole already, are `value` itself; -0.3 is -0.
inline double roundHalfAway(double value) {
  const double whole = std::trunc(value);
  // Exact: `whole` is `value` without its fraction.
  if (std::fabs(value - whole) >= 0.5) {
    return whole + std::copysign(1.0, value);
  }
  return whole;
}

// lround(value): beyond long's range, and for NaN, LONG_MIN, what the
// processor's conversion gives there and so what lround returns.
inline long roundHalfAwayToLong(double value) {
  const double rounded = roundHalfAway(value);
  constexpr double kBeyondLong = -static_cast<double>(LONG_MIN);  // 2^63
  if (!(std::fabs(rounded) < kBeyondLong)) return LONG_MIN;
  return static_cast<long>(rounded);
}

}  // namespace sct

#endif
