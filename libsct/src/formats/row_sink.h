// Writers that take a picture's rows in order, top to bottom, as they come
// (a whole bitmap's, or an SCT load's one at a time) and hold only the band
// their format needs: a strip of a TIFF, the bands of a PNG its threads
// compress at once, a chunk of Netpbm rows, the bands of JPEG rows its
// threads compress at once.
//
// A writer is opened with the picture's shape: a bitmap descriptor whose
// width, height, depth and palette say what the rows hold (the pixel
// layouts of bitmap.h), with no pixels of its own. Its file appears only
// when finish() has written the last row; a writer dropped before that, or
// one that threw, leaves nothing behind.
#ifndef LIBSCT_ROW_SINK_H
#define LIBSCT_ROW_SINK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bitmap.h"
#include "errors.h"
#include "host/filter.h"

namespace sct {

// A writer's failure that names the rows it was writing ("(rows 0 to 522 of
// 1000)"): a band written on another thread fails after later rows came.
class RowsError : public FileError {
 public:
  using FileError::FileError;
};

// `error` with the rows [first, end) of `height` it happened in.
inline RowsError inRows(const FileError& error, int64_t first, int64_t end,
                        int64_t height) {
  return RowsError(error.path(),
                   error.problem() + " (rows " + std::to_string(first) +
                       " to " + std::to_string(end - 1) + " of " +
                       std::to_string(height) + ")",
                   error.filterStatus());
}

class RowSink {
 public:
  virtual ~RowSink() = default;

  // Rows [first, first + count) of the image, in the shape's layout, row
  // first + k at pixels + k * stride. Rows come in order, each once.
  // Throws FileError naming the output when it cannot be written.
  virtual void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                         size_t stride) = 0;

  // Every row of `bitmap`, a picture of the shape held whole by the caller:
  // a writer that compresses bands on several threads takes them from the
  // bitmap itself instead of its own buffer. Only before any other row.
  virtual void writeBitmap(const FltBitmap& bitmap) {
    if (bitmap.rowOrder == 1) {
      writeRows(0, bitmap.height, bitmap.pixels,
                static_cast<size_t>(bitmap.bytesPerLine));
      return;
    }
    for (int32_t row = 0; row < bitmap.height; ++row) {
      writeRows(row, 1, imageRow(bitmap, row),
                static_cast<size_t>(bitmap.bytesPerLine));
    }
  }

  // Writes what is left and puts the file in place. Throws FileError when
  // rows are missing or the file cannot be completed.
  virtual void finish() = 0;

  // How many rows the writer holds at most before it writes them.
  virtual int32_t bandRows() const = 0;
};

// The shape of `bitmap`: its descriptor without its pixels, for opening a
// writer.
inline FltBitmap shapeOf(const FltBitmap& bitmap) {
  FltBitmap shape = bitmap;
  shape.pixels = nullptr;
  shape.pixelBytes = 0;
  shape.rowOrder = 1;
  return shape;
}

// Every row of `bitmap` into `sink`, in image order whatever the bitmap's
// row order, then finish().
inline void writeBitmapRows(const FltBitmap& bitmap, RowSink& sink) {
  sink.writeBitmap(bitmap);
  sink.finish();
}

// The shape's rows are usable: a size and one of the bitmap depths.
inline bool shapeIsUsable(const FltBitmap& shape) {
  return shape.width > 0 && shape.height > 0 &&
         (shape.bitsPerPixel == 8 || shape.bitsPerPixel == 24 ||
          shape.bitsPerPixel == 32);
}

}  // namespace sct

#endif
