/*
 * Creates, checks and reads the host bitmaps that hold pictures. Creation charges the memory
 * budget before it asks the kernel for pixels, and the owning pointer releases pixels and
 * descriptor together. A descriptor must pass bitmapIsUsable before imageRow may compute a row's
 * address from it. That address then goes to rowToRgb or rowToBgr, which share one converter and
 * differ only in where red and blue land.
 */
#include "bitmap.h"

#include <string.h>

#include "errors.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "memory_budget.h"
#include "picture.h"
#include "pixel_rows.h"

namespace sct {

void BitmapDeleter::operator()(FltBitmap* bitmap) const {
  // The pixels go first, while the descriptor that names them still exists.
  hostReleaseBitmap(bitmap);
  delete bitmap;
}

Bitmap emptyBitmap() {
  Bitmap bitmap(new FltBitmap());
  bitmap->structSize = sizeof(FltBitmap);
  return bitmap;
}

Bitmap bitmapShape(int32_t width, int32_t height, int32_t bitsPerPixel) {
  Bitmap shape = emptyBitmap();
  shape->width = width;
  shape->height = height;
  shape->bitsPerPixel = bitsPerPixel;
  // Lines are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32
  // gives 4 words, so 16 bytes for 15 of pixels. The product is taken in 64 bits, as width times
  // depth can exceed 32.
  shape->bytesPerLine = static_cast<int32_t>(
      (static_cast<int64_t>(width) * bitsPerPixel + 31) / 32 * 4);
  shape->rowOrder = 1;
  shape->colorOrder = 1;
  return shape;
}

Bitmap tryCreateBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                       std::string* refusal) {
  // The kernel's lines: whole 32-bit words. Without a sensible size the
  // kernel refuses the bitmap itself.
  if (width > 0 && height > 0 && bitsPerPixel > 0) {
    const uint64_t lineBytes =
        (static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel) +
         31) /
        32 * 4;
    // A budget refusal leaves its reason in refusal; the null returned further down, when the
    // kernel gives no pixels, adds none.
    if (!reservePixelMemory(lineBytes * static_cast<uint64_t>(height),
                            refusal)) {
      return nullptr;
    }
  }
  Bitmap bitmap = emptyBitmap();
  if (hostInitBitmap(bitmap.get(), bitmap->structSize, width, height,
                     bitsPerPixel) != 1 ||
      bitmap->pixels == nullptr) {
    return nullptr;
  }
  bitmap->rowOrder = 1;
  bitmap->colorOrder = 1;
  return bitmap;
}

Bitmap createBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                    const std::string& path) {
  std::string refusal;
  Bitmap bitmap = tryCreateBitmap(width, height, bitsPerPixel, &refusal);
  if (!bitmap) {
    throw FileError(
        path, "image too large for memory (" + std::to_string(width) + " x " +
                  std::to_string(height) + ", " + std::to_string(bitsPerPixel) +
                  " bits per pixel)" +
                  (refusal.empty() ? "" : ": it " + refusal));
  }
  return bitmap;
}

void reserveRowMemory(uint64_t bytes, uint64_t width, uint64_t height,
                      const std::string& path) {
  std::string refusal;
  if (!reservePixelMemory(bytes, &refusal)) {
    throw FileError(path, "image too large for memory (" +
                              imageSizeText(width, height) + "): it " +
                              refusal);
  }
}

bool bitmapIsUsable(const FltBitmap& bitmap) {
  if (bitmap.pixels == nullptr || bitmap.width < 1 || bitmap.height < 1) {
    return false;
  }
  if (bitmap.bitsPerPixel != 8 && bitmap.bitsPerPixel != 24 &&
      bitmap.bitsPerPixel != 32) {
    return false;
  }
  // The depth is a whole number of bytes by now, so the division is exact.
  const uint64_t rowBytes = static_cast<uint64_t>(bitmap.width) *
                            static_cast<uint64_t>(bitmap.bitsPerPixel / 8);
  if (bitmap.bytesPerLine < 0 ||
      static_cast<uint64_t>(bitmap.bytesPerLine) < rowBytes) {
    return false;
  }
  // Every line counts in full, the last one's padding included.
  return static_cast<uint64_t>(bitmap.bytesPerLine) *
             static_cast<uint64_t>(bitmap.height) <=
         bitmap.pixelBytes;
}

uint8_t* imageRow(const FltBitmap& bitmap, int32_t row) {
  // With bottom-up memory and a height of 10, image row 0 is memory row 9.
  const int32_t memoryRow =
      bitmap.rowOrder == 1 ? row : bitmap.height - 1 - row;
  return bitmap.pixels + static_cast<uint64_t>(memoryRow) *
                             static_cast<uint64_t>(bitmap.bytesPerLine);
}

bool isGrayBitmap(const FltBitmap& bitmap) {
  if (bitmap.bitsPerPixel != 8) return false;
  // An empty palette passes without a comparison. Entries are compared whole, so a set top byte
  // makes the bitmap count as not gray, though paletteColour would mask it off.
  for (uint32_t index = 0; index < bitmap.paletteSize && index < 256; ++index) {
    if (bitmap.palette[index] != index * 0x010101u) return false;
  }
  return true;
}

namespace {

// The colour of an 8-bit pixel: through the palette where it has an entry,
// otherwise the byte as a gray level.
uint32_t paletteColour(const FltBitmap& bitmap, uint8_t index) {
  if (index < bitmap.paletteSize) return bitmap.palette[index] & 0xFFFFFFu;
  // Repeats the byte in all three channels: with a palette of 16 entries, index 200 (0xC8) gives
  // 0xC8C8C8.
  return index * 0x010101u;
}

// Writes the row as triples with red at `redAt` (0 for RGB, 2 for BGR).
void rowToTriples(const FltBitmap& bitmap, const uint8_t* row, uint8_t* triples,
                  int redAt) {
  const auto width = static_cast<size_t>(bitmap.width);
  const bool rgb = redAt == 0;
  switch (bitmap.bitsPerPixel) {
    case 8: {
      if (isGrayBitmap(bitmap)) {
        grayToTriples(row, triples, width);
        break;
      }
      // Red and blue trade places 0 and 2, while green stays at 1.
      const int blueAt = 2 - redAt;
      for (size_t x = 0; x < width; ++x) {
        const uint32_t colour = paletteColour(bitmap, row[x]);
        triples[3 * x + redAt] = static_cast<uint8_t>(colour >> 16);
        triples[3 * x + 1] = static_cast<uint8_t>(colour >> 8);
        triples[3 * x + blueAt] = static_cast<uint8_t>(colour);
      }
      break;
    }
    case 24:
      // Rows are stored blue first, so RGB needs the outer bytes swapped and BGR is a plain copy.
      if (rgb) {
        swapOuterBytes3(row, triples, width);
      } else {
        memcpy(triples, row, 3 * width);
      }
      break;
    case 32:
      if (rgb) {
        bgrxToRgb(row, triples, width);
      } else {
        bgrxToBgr(row, triples, width);
      }
      break;
    // Other depths leave triples unwritten.
    default:
      break;
  }
}

}  // namespace

void rowToRgb(const FltBitmap& bitmap, const uint8_t* row, uint8_t* rgb) {
  rowToTriples(bitmap, row, rgb, 0);
}

void rowToBgr(const FltBitmap& bitmap, const uint8_t* row, uint8_t* bgr) {
  rowToTriples(bitmap, row, bgr, 2);
}

}  // namespace sct
