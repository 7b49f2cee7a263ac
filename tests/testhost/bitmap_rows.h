// A host's side of a loaded bitmap in tests that run over the real kernel:
// each decoded row the row callback receives stored into the kernel's pixel
// memory, and the rows read back without their line padding.
#ifndef TESTHOST_BITMAP_ROWS_H
#define TESTHOST_BITMAP_ROWS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/filter.h"

namespace testhost {

// The meaningful bytes of one row.
inline std::size_t rowPixelBytes(const FltBitmap& bitmap) {
  return static_cast<std::size_t>(bitmap.width) *
         static_cast<std::size_t>(bitmap.bitsPerPixel / 8);
}

inline uint8_t* bitmapRow(const FltBitmap& bitmap, int32_t row) {
  return bitmap.pixels + static_cast<std::size_t>(row) *
                             static_cast<std::size_t>(bitmap.bytesPerLine);
}

// What a row callback does with the row it receives; a row outside the
// bitmap, or a bitmap without pixels, is left alone.
inline void storeRow(FltBitmap* bitmap, int32_t row, const uint8_t* rowBuffer) {
  if (row < 0 || row >= bitmap->height || bitmap->pixels == nullptr) return;
  std::memcpy(bitmapRow(*bitmap, row), rowBuffer, rowPixelBytes(*bitmap));
}

// Every row's meaningful bytes, first row first.
inline std::vector<uint8_t> rowBytes(const FltBitmap& bitmap) {
  std::vector<uint8_t> bytes;
  for (int32_t row = 0; row < bitmap.height; ++row) {
    const uint8_t* start = bitmapRow(bitmap, row);
    bytes.insert(bytes.end(), start, start + rowPixelBytes(bitmap));
  }
  return bytes;
}

// The host row buffer prepareSave hands a writer: room for the larger of a
// stored row and three bytes a pixel.
inline std::size_t saveRowBufferBytes(const FltBitmap& bitmap) {
  return std::max(static_cast<std::size_t>(bitmap.bytesPerLine),
                  3 * static_cast<std::size_t>(bitmap.width));
}

}  // namespace testhost

#endif
