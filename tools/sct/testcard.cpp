/*
 * Draws the picture row by row into a new 24-bit bitmap. Each row is first assigned to the bars or
 * to one of four ramps, then each pixel's colour follows from its column alone. Products are taken
 * in 64 bits so that large dimensions cannot overflow.
 */
#include "testcard.h"

namespace sct {

namespace {

struct Colour {
  uint8_t red, green, blue;
};

// The classic bar order: falling luminance from white to black.
constexpr Colour kBars[] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};
constexpr int32_t kBarCount = sizeof kBars / sizeof kBars[0];

void setPixel(uint8_t* row, int32_t x, Colour colour) {
  uint8_t* pixel = row + 3 * static_cast<size_t>(x);
  pixel[0] = colour.blue;
  pixel[1] = colour.green;
  pixel[2] = colour.red;
}

}  // namespace

Bitmap drawTestcard(int32_t width, int32_t height) {
  Bitmap bitmap = tryCreateBitmap(width, height, 24);
  if (!bitmap) return nullptr;
  // An odd height gives the extra row to the bars: 5 rows split into 3 and 2. At height 1 no ramp
  // row exists, so the division by height - barRows is never reached.
  const int32_t barRows = height - height / 2;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = imageRow(*bitmap, y);
    // Which of the four ramps of the lower half this row belongs to.
    const int32_t ramp =
        y < barRows ? -1
                    : static_cast<int32_t>(static_cast<int64_t>(y - barRows) *
                                           4 / (height - barRows));
    for (int32_t x = 0; x < width; ++x) {
      if (ramp < 0) {
        const auto bar =
            static_cast<int32_t>(static_cast<int64_t>(x) * kBarCount / width);
        setPixel(row, x, kBars[bar]);
        continue;
      }
      // The first column gets 0 and the last exactly 255; a width of 1 would divide by zero.
      const auto level = static_cast<uint8_t>(
          width == 1 ? 0 : static_cast<int64_t>(x) * 255 / (width - 1));
      switch (ramp) {
        case 0:
          setPixel(row, x, {level, level, level});
          break;
        case 1:
          setPixel(row, x, {level, 0, 0});
          break;
        case 2:
          setPixel(row, x, {0, level, 0});
          break;
        default:
          setPixel(row, x, {0, 0, level});
          break;
      }
    }
  }
  return bitmap;
}

}  // namespace sct
