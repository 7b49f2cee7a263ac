// The tool's own rounding gives what round() and lround() give, on the
// figures where a rounding goes wrong: halves, the double just under a
// half, signed zeros, the ends of the range, NaN and the infinities.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "rounding.h"

namespace {

const double kCases[] = {
    0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 0.49999999999999994,
    -0.49999999999999994, 1.5, -1.5, 2.5, -2.5, 2.4999999999999996,
    4762.50005, 11811.0236, 4503599627370495.5, -4503599627370495.5,
    4503599627370497.0, 9007199254740993.0, 9.2233720368547748e18,
    9.2233720368547758e18, -9.2233720368547758e18, 1e19, -1e300,
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::denorm_min(),
};

// The same double to the bit, so that -0 differs from 0 and NaN matches.
bool sameBits(double first, double second) {
  return std::memcmp(&first, &second, sizeof first) == 0;
}

TEST(Rounding, HalvesGoAwayFromZeroAsRoundDoes) {
  for (const double value : kCases) {
    EXPECT_TRUE(sameBits(sct::roundHalfAway(value), std::round(value)))
        << value << ": " << sct::roundHalfAway(value) << ", round() gives "
        << std::round(value);
  }
}

TEST(Rounding, ToLongAsLroundDoesBeyondItsRangeToo) {
  for (const double value : kCases) {
    EXPECT_EQ(sct::roundHalfAwayToLong(value), std::lround(value)) << value;
  }
}

}  // namespace
