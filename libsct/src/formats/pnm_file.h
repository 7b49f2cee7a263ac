// Netpbm pictures: PPM (P6, P3), PGM (P5, P2), read into 24- and 8-bit
// bitmaps and written as binary P6 or P5 with 8-bit samples.
#ifndef LIBSCT_PNM_FILE_H
#define LIBSCT_PNM_FILE_H

#include <memory>
#include <string>

#include "host/filter.h"
#include "picture.h"
#include "row_sink.h"
#include "row_source.h"

namespace sct {

// Reads any PPM or PGM, binary or plain, with a maximum value up to 65535;
// samples are scaled to 8 bits (with a note when that loses levels); gray
// stays gray. Throws FileError for anything
// malformed or cut short.
Picture readPnm(const std::string& path, const NoteSink& notes = {});

// The same reader for rows one at a time (row_source.h): every PPM and PGM
// reads in row order.
OpenedPicture openPnmRows(const std::string& path, const NoteSink& notes = {});

enum class PnmKind {
  kPixmap,   // P6, a gray image replicated
  kGraymap,  // P5, gray images only
  kNatural   // P5 for gray images, P6 for colour
};

// Writes `bitmap` to `path` (through a temporary file); an existing file is
// replaced only when `replace` is set. Throws FileError.
void writePnm(const FltBitmap& bitmap, const std::string& path, PnmKind kind,
              bool replace = true);

// The same writer for rows that come in order (row_sink.h), a chunk of
// about 64 KiB at a time; `shape` says what the rows hold.
std::unique_ptr<RowSink> openPnmWriter(const FltBitmap& shape,
                                       const std::string& path, PnmKind kind,
                                       bool replace = true);

}  // namespace sct

#endif
