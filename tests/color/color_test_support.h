// What the colour library's tests share: the parameter block a loader
// fills, a converter made the way a load makes one, and the formula written
// out plainly.
#ifndef TESTS_COLOR_COLOR_TEST_SUPPORT_H
#define TESTS_COLOR_COLOR_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "host/color.h"

namespace color_test {

// The light a channel keeps, written as the conversion is defined: with a
// division, so that it shares nothing with the library's shortcut.
inline uint8_t expectedLight(unsigned ink, unsigned black) {
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

// A ClrParams block and its two records as a four-separation load fills
// them. Every byte the loader leaves unset holds a pattern, so that a
// converter which read one of them would be caught depending on it.
struct LoaderParams {
  ClrParams params;
  ClrAuxBlock auxBlock;
  ClrSourceFormat sourceFormat;

  LoaderParams() {
    memset(&params, 0xA5, sizeof params);
    memset(&auxBlock, 0x5A, sizeof auxBlock);
    params.structSize = CLR_PARAMS_SIZE;
    params.version = CLR_PARAMS_VERSION;
    clrParamsSetAuxBlock(&params, &auxBlock);
    clrParamsSetSourceFormat(&params, &sourceFormat);
    params.sourceKind = CLR_PARAMS_SOURCE_KIND;
    params.bitsPerSample = CLR_PARAMS_BITS_PER_SAMPLE;
    auxBlock.level = CLR_AUX_BLOCK_LEVEL;
    sourceFormat.structSize = CLR_SOURCE_FORMAT_SIZE;
    sourceFormat.format = FLT_FORMAT_SCT;
    sourceFormat.planar = CLR_SOURCE_FORMAT_PLANAR;
  }
  LoaderParams(const LoaderParams&) = delete;
  LoaderParams& operator=(const LoaderParams&) = delete;
};

// A converter made on the calling thread, as a load makes it: with that
// thread's settings at the time.
class Converter {
 public:
  Converter() {
    LoaderParams loader;
    status_ = clrCreate(&handle_, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS,
                        &loader.params);
  }
  ~Converter() {
    if (handle_ != nullptr) clrRelease(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  int32_t status() const { return status_; }
  ClrConverter handle() const { return handle_; }
  int32_t convert(const std::vector<uint8_t>& source,
                  std::vector<uint8_t>& destination) const {
    return clrConvert(handle_, source.data(), destination.data(),
                      static_cast<int32_t>(source.size() / 4), CLR_CONVERT_ROWS,
                      0, 0);
  }
  // The destination of `source`, or empty when the conversion failed.
  std::vector<uint8_t> convert(const std::vector<uint8_t>& source) const {
    std::vector<uint8_t> destination(source.size());
    if (convert(source, destination) != CLR_SUCCESS) return {};
    return destination;
  }

 private:
  ClrConverter handle_ = nullptr;
  int32_t status_ = 0;
};

// The plain formula over Y, M, C, K pixels, written from expectedLight.
inline std::vector<uint8_t> formulaOf(const std::vector<uint8_t>& inks) {
  std::vector<uint8_t> light(inks.size());
  for (size_t pixel = 0; pixel < inks.size() / 4; ++pixel) {
    const uint8_t* ink = &inks[4 * pixel];
    for (size_t channel = 0; channel < 3; ++channel) {
      light[4 * pixel + channel] = expectedLight(ink[channel], ink[3]);
    }
    light[4 * pixel + 3] = 255;
  }
  return light;
}

// Pixels that reach every corner and much of the inside of the ink cube:
// each ink at five levels in every combination, then a scatter of others.
// Four bytes a pixel, in whatever ink order the caller reads them.
inline std::vector<uint8_t> inkSamples() {
  static const uint8_t kLevels[] = {0, 37, 128, 200, 255};
  std::vector<uint8_t> pixels;
  for (uint8_t first : kLevels) {
    for (uint8_t second : kLevels) {
      for (uint8_t third : kLevels) {
        for (uint8_t fourth : kLevels) {
          pixels.insert(pixels.end(), {first, second, third, fourth});
        }
      }
    }
  }
  uint32_t state = 12345;
  for (int pixel = 0; pixel < 1001; ++pixel) {
    for (int channel = 0; channel < 4; ++channel) {
      state = state * 1103515245u + 12345u;
      pixels.push_back(static_cast<uint8_t>(state >> 23));
    }
  }
  return pixels;
}

// Bytes 0 and 2 of every pixel exchanged: C, M, Y, K to Y, M, C, K and back.
inline std::vector<uint8_t> cyanAndYellowSwapped(
    const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> swapped(pixels);
  for (size_t pixel = 0; pixel < pixels.size() / 4; ++pixel) {
    swapped[4 * pixel] = pixels[4 * pixel + 2];
    swapped[4 * pixel + 2] = pixels[4 * pixel];
  }
  return swapped;
}

}  // namespace color_test

#endif
