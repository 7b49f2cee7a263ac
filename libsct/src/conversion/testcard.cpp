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

struct Inks {
  uint8_t cyan, magenta, yellow, black;
};

// The printer's order: paper, the three inks alone, their overprints, then
// black.
constexpr Inks kInkBars[kBarCount] = {
    {0, 0, 0, 0},     {255, 0, 0, 0},   {0, 255, 0, 0},   {0, 0, 255, 0},
    {0, 255, 255, 0}, {255, 0, 255, 0}, {255, 255, 0, 0}, {0, 0, 0, 255},
};

// Where a pixel of the card lies: one of the bars of the upper half, or a
// level on one of the four ramps of the lower half.
struct Place {
  int32_t bar;   // -1 on a ramp
  int32_t ramp;  // -1 on a bar
  uint8_t level;
};

Place placeOf(int32_t width, int32_t height, int32_t x, int32_t y) {
  const int32_t barRows = height - height / 2;
  if (y < barRows) {
    return {static_cast<int32_t>(static_cast<int64_t>(x) * kBarCount / width),
            -1, 0};
  }
  const auto ramp = static_cast<int32_t>(static_cast<int64_t>(y - barRows) * 4 /
                                         (height - barRows));
  const auto level = static_cast<uint8_t>(
      width == 1 ? 0 : static_cast<int64_t>(x) * 255 / (width - 1));
  return {-1, ramp, level};
}

Colour colourAt(const Place& place) {
  if (place.bar >= 0) return kBars[place.bar];
  const uint8_t level = place.level;
  switch (place.ramp) {
    case 0:
      return {level, level, level};
    case 1:
      return {level, 0, 0};
    case 2:
      return {0, level, 0};
    default:
      return {0, 0, level};
  }
}

Inks inksAt(const Place& place) {
  if (place.bar >= 0) return kInkBars[place.bar];
  const uint8_t level = place.level;
  switch (place.ramp) {
    case 0:
      return {level, 0, 0, 0};
    case 1:
      return {0, level, 0, 0};
    case 2:
      return {0, 0, level, 0};
    default:
      return {0, 0, 0, level};
  }
}

// The luma of a colour, weighted as for television (0.299, 0.587, 0.114).
uint8_t lumaOf(Colour colour) {
  return static_cast<uint8_t>(
      (299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) / 1000);
}

}  // namespace

Bitmap drawTestcard(int32_t width, int32_t height, TestcardModel model) {
  const int32_t depth = model == TestcardModel::kGray   ? 8
                        : model == TestcardModel::kCmyk ? 32
                                                        : 24;
  Bitmap bitmap = tryCreateBitmap(width, height, depth);
  if (!bitmap) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = imageRow(*bitmap, y);
    for (int32_t x = 0; x < width; ++x) {
      const Place place = placeOf(width, height, x, y);
      const auto column = static_cast<size_t>(x);
      if (model == TestcardModel::kGray) {
        row[column] = lumaOf(colourAt(place));
      } else if (model == TestcardModel::kCmyk) {
        const Inks inks = inksAt(place);
        uint8_t* pixel = row + 4 * column;
        pixel[0] = inks.cyan;
        pixel[1] = inks.magenta;
        pixel[2] = inks.yellow;
        pixel[3] = inks.black;
      } else {
        const Colour colour = colourAt(place);
        uint8_t* pixel = row + 3 * column;
        pixel[0] = colour.blue;
        pixel[1] = colour.green;
        pixel[2] = colour.red;
      }
    }
  }
  return bitmap;
}

}  // namespace sct
