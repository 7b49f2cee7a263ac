// Host bitmaps owned by the tool: a FltBitmap descriptor whose pixel memory
// comes from the kernel's hostInitBitmap, released with the descriptor.
//
// Pixel layouts, as the loader delivers them and the writer expects them:
//   8 bits   one gray level (or palette index) per pixel
//   24 bits  blue, green, red
//   32 bits  blue, green, red, 255 (CMYK images after the colour library)
// Memory row r starts at pixels + r * bytesPerLine. rowOrder 1 means memory
// row 0 is the top of the image; any other value means it is the bottom.
#ifndef LIBSCT_BITMAP_H
#define LIBSCT_BITMAP_H

#include <stdint.h>

#include <memory>
#include <string>

#include "host/filter.h"

namespace sct {

struct BitmapDeleter {
  void operator()(FltBitmap* bitmap) const;
};
using Bitmap = std::unique_ptr<FltBitmap, BitmapDeleter>;

// A zeroed descriptor without pixels, ready for hostInitBitmap (which
// releases whatever pixels a descriptor already names, so it must not see
// stale fields).
Bitmap emptyBitmap();

// A descriptor of `width` x `height` at `bitsPerPixel` without pixels, top
// row first, its lines as tryCreateBitmap would lay them out: the shape a
// streamed picture's writers and the kernel's row sources go by.
Bitmap bitmapShape(int32_t width, int32_t height, int32_t bitsPerPixel);

// A top-down bitmap with zeroed pixels, or null when the kernel cannot give
// it pixel memory or the conversion's memory budget cannot hold it; for the
// budget, `refusal` (when given) says why (see reservePixelMemory).
Bitmap tryCreateBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                       std::string* refusal = nullptr);

// As tryCreateBitmap; throws FileError(path, "image too large for memory
// (W x H, B bits per pixel)"), followed by the budget's refusal when that
// is why, when the pixels cannot be had.
Bitmap createBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                    const std::string& path);

// Reserves, in the conversion's memory budget, the `bytes` that a reader or
// writer of a `width` x `height` picture holds while its rows pass (a band,
// a ring, a chunk); throws FileError(path, "image too large for memory
// (W x H): it ...") with the budget's refusal when they cannot be had.
void reserveRowMemory(uint64_t bytes, uint64_t width, uint64_t height,
                      const std::string& path);

// Whether the descriptor names pixel memory that holds every row it claims,
// with rows long enough for its width and depth.
bool bitmapIsUsable(const FltBitmap& bitmap);

// Image row `row` counted from the top, whatever the bitmap's row order.
// Only for bitmaps that bitmapIsUsable accepts.
uint8_t* imageRow(const FltBitmap& bitmap, int32_t row);

// An 8-bit bitmap whose palette is absent or the identity gray ramp, so its
// bytes are gray levels.
bool isGrayBitmap(const FltBitmap& bitmap);

// Writes one image row as `width` packed red, green, blue triples.
void rowToRgb(const FltBitmap& bitmap, const uint8_t* row, uint8_t* rgb);

// Writes one image row as `width` blue, green, red triples.
void rowToBgr(const FltBitmap& bitmap, const uint8_t* row, uint8_t* bgr);

}  // namespace sct

#endif
