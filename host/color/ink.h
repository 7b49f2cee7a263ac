// The arithmetic of turning ink amounts into light, shared by the converter
// and its tests.
//
// An ink amount runs from 0 (bare paper) to 255 (full ink). The light left
// in a channel is the product of what its own ink and the black ink let
// through, each as a fraction of 255, rounded to the nearest of 256 levels:
//
//   light = ((255 - ink) * (255 - black) + 127) / 255
//
// Since 255 is odd, no product lies exactly halfway between two multiples of
// 255, so the "+ 127" rounds to nearest with no ties to break.
#ifndef HOST_COLOR_INK_H
#define HOST_COLOR_INK_H

#include <stdint.h>

namespace host_color {

// The largest product of two complemented ink amounts.
constexpr uint32_t kLargestProduct = 255u * 255u;

// product / 255 rounded to nearest, for product in [0, kLargestProduct],
// without a division: with t = product + 128, (t + t / 256) / 256 equals the
// rounded quotient over that whole range (the tests check every value). All
// intermediate values stay below 65536, so the compiler can keep them in
// 16-bit vector lanes.
constexpr uint32_t divideBy255Rounded(uint32_t product) {
  const uint32_t biased = product + 128u;
  return (biased + (biased >> 8)) >> 8;
}

constexpr uint8_t lightFromInk(uint8_t ink, uint8_t black) {
  return static_cast<uint8_t>(
      divideBy255Rounded((255u - ink) * (255u - black)));
}

}  // namespace host_color

#endif
