#include "thumbnail.h"

#include <algorithm>
#include <vector>

#include "errors.h"

namespace sct {

namespace {

// The thumbnail's side for a picture side of `length` when its longer side
// `longest` becomes `size`: at least one pixel.
int32_t scaledLength(int32_t length, int32_t longest, int32_t size) {
  const int64_t scaled = int64_t{length} * size / longest;
  return static_cast<int32_t>(std::max<int64_t>(scaled, 1));
}

// Area averaging: every source pixel adds its samples to the thumbnail
// pixel it falls in, and each sum is divided by the number of pixels it
// took. `channels` bytes a pixel, rows as `sourceRow` gives them.
template <typename SourceRow>
void averageInto(const FltBitmap& thumbnail, int32_t width, int32_t height,
                 int channels, const SourceRow& sourceRow) {
  const int32_t thumbWidth = thumbnail.width;
  const int32_t thumbHeight = thumbnail.height;
  std::vector<uint64_t> sums(static_cast<size_t>(thumbWidth) * channels);
  std::vector<uint64_t> counts(static_cast<size_t>(thumbWidth));
  // The first source column of each thumbnail column, so that the inner
  // loop divides nothing.
  std::vector<int32_t> columnOf(static_cast<size_t>(width));
  for (int32_t x = 0; x < width; ++x) {
    columnOf[static_cast<size_t>(x)] =
        static_cast<int32_t>(int64_t{x} * thumbWidth / width);
  }
  int32_t row = 0;
  for (int32_t target = 0; target < thumbHeight; ++target) {
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    const auto end = static_cast<int32_t>(
        std::max<int64_t>(int64_t{target + 1} * height / thumbHeight, row + 1));
    for (; row < end && row < height; ++row) {
      const uint8_t* pixels = sourceRow(row);
      for (int32_t x = 0; x < width; ++x) {
        const auto column = static_cast<size_t>(columnOf[static_cast<size_t>(x)]);
        for (int c = 0; c < channels; ++c) {
          sums[column * channels + static_cast<size_t>(c)] +=
              pixels[static_cast<size_t>(x) * channels + static_cast<size_t>(c)];
        }
        ++counts[column];
      }
    }
    uint8_t* out = imageRow(thumbnail, target);
    for (size_t column = 0; column < counts.size(); ++column) {
      const uint64_t count = std::max<uint64_t>(counts[column], 1);
      for (int c = 0; c < channels; ++c) {
        const size_t at = column * channels + static_cast<size_t>(c);
        out[at] = static_cast<uint8_t>((sums[at] + count / 2) / count);
      }
    }
  }
}

}  // namespace

void writeThumbnail(const ModuleSource& module, const std::string& input,
                    const std::string& output, int32_t size,
                    const ConversionOptions& options) {
  Picture picture = readPicture(module, input, options);
  const FltBitmap& source = *picture.bitmap;
  const int32_t width = source.width;
  const int32_t height = source.height;
  const int32_t longest = std::max(width, height);
  Picture thumbnail;
  thumbnail.profile = picture.profile;
  if (longest <= size) {
    thumbnail = std::move(picture);
  } else {
    const bool gray = source.bitsPerPixel == 8 && isGrayBitmap(source);
    const int channels = gray ? 1 : 3;
    thumbnail.bitmap = createBitmap(scaledLength(width, longest, size),
                                    scaledLength(height, longest, size),
                                    gray ? 8 : 24, output);
    if (gray) {
      averageInto(*thumbnail.bitmap, width, height, channels,
                  [&](int32_t row) { return imageRow(source, row); });
    } else {
      std::vector<uint8_t> bgr(static_cast<size_t>(width) * 3);
      averageInto(*thumbnail.bitmap, width, height, channels,
                  [&](int32_t row) {
                    rowToBgr(source, imageRow(source, row), bgr.data());
                    return bgr.data();
                  });
    }
  }
  ConversionOptions png = options;
  png.outputFormat = FileFormat::kPng;
  png.keepCmyk = false;
  writePicture(module, thumbnail, output, png);
}

}  // namespace sct
