// Readers that give a picture's rows in order, top to bottom, one at a time
// as they are asked for, holding only what their format needs to decode
// the next one: a Netpbm row, a PNG row and libpng's state.
//
// A reader opened so tells first what the picture is, without its pixels:
// a Picture whose bitmap is a descriptor of the rows' shape (bitmap.h's
// layouts), with the file's resolution and profile. A file that cannot be
// read in row order (an interlaced PNG) is not opened so; the opener says
// why, and the whole picture is read instead.
#ifndef LIBSCT_ROW_SOURCE_H
#define LIBSCT_ROW_SOURCE_H

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "picture.h"

namespace sct {

class RowSource {
 public:
  virtual ~RowSource() = default;

  // The next row, in the shape's layout: width x depth / 8 bytes into
  // `into`. Throws FileError naming the file and the row.
  virtual void readRow(uint8_t* into) = 0;

  // After the last row: the notes the reader makes only once the data is
  // read; throws FileError for damage found at the end.
  virtual void finish() = 0;
};

struct OpenedPicture {
  Picture header;  // the bitmap has the shape and no pixels
  std::unique_ptr<RowSource> rows;  // null: read the whole picture
  std::string wholeBecause;         // when rows is null, why, for -v
};

// The whole picture from its rows: a bitmap of the header's shape filled
// row by row, then finish(). Throws FileError naming `path`.
inline Picture readAllRows(OpenedPicture opened, const std::string& path) {
  Picture picture = std::move(opened.header);
  const FltBitmap& shape = *picture.bitmap;
  Bitmap bitmap = createBitmap(shape.width, shape.height, shape.bitsPerPixel,
                               path);
  memcpy(bitmap->palette, shape.palette, sizeof bitmap->palette);
  bitmap->paletteSize = shape.paletteSize;
  for (int32_t row = 0; row < bitmap->height; ++row) {
    opened.rows->readRow(imageRow(*bitmap, row));
  }
  opened.rows->finish();
  picture.bitmap = std::move(bitmap);
  return picture;
}

// readAllRows of what `open(notes)` opens, with the notes the opener makes
// told to `notes` only once every row is read, as a reader of the whole
// picture tells them.
template <typename Open>
Picture readAllRowsThenNote(const Open& open, const std::string& path,
                            const NoteSink& notes) {
  std::vector<std::string> held;
  Picture picture = readAllRows(
      open([&held](const std::string&, const std::string& note) {
        held.push_back(note);
      }),
      path);
  if (notes) {
    for (const std::string& note : held) notes(path, note);
  }
  return picture;
}

}  // namespace sct

#endif
