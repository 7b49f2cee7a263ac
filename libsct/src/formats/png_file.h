// PNG pictures through libpng.
#ifndef LIBSCT_PNG_FILE_H
#define LIBSCT_PNG_FILE_H

#include <stdint.h>

#include <cmath>
#include <memory>
#include <string>

#include "host/filter.h"
#include "parallel_deflate.h"
#include "picture.h"
#include "rounding.h"
#include "row_sink.h"
#include "row_source.h"

namespace sct {

// Reads any PNG into an 8-bit gray or a 24-bit bitmap: palettes are
// expanded, 16-bit samples are scaled to 8 bits and an alpha channel is
// dropped, or laid over `background` when there is one (each with a note;
// gray over a colour becomes RGB). The pHYs resolution, when given in
// metres, becomes the picture's. Throws FileError for a corrupt or
// truncated file.
Picture readPng(const std::string& path, const NoteSink& notes,
                const Background* background = nullptr);

// The same reader for rows one at a time (row_source.h); an interlaced PNG
// is not read so.
OpenedPicture openPngRows(const std::string& path, const NoteSink& notes,
                          const Background* background);

// pHYs holds whole pixels per metre, up to 2^31 - 1 of them.
inline constexpr double kMostPngPixelsPerInch = 2147483647 * 0.0254;
inline uint32_t pngPixelsPerMetre(double pixelsPerInch) {
  return static_cast<uint32_t>(roundHalfAwayToLong(pixelsPerInch / 0.0254));
}

// Writes gray bitmaps as 8-bit gray and all others as 8-bit RGB; a positive
// resolution (pixels per inch, up to kMostPngPixelsPerInch) goes into pHYs
// as the nearest whole pixels per metre, a profile of the image's own
// colour space into iCCP, or else the sRGB mark into an sRGB chunk. An
// existing file is replaced only when `replace` is set. The rows are
// filtered and compressed in bands on `settings.threads` threads; the file
// is the same whatever their number. Throws FileError.
void writePng(const FltBitmap& bitmap, double xResolution, double yResolution,
              const std::string& path, bool replace = true,
              const CompressionSettings& settings = {},
              const ColourProfile& profile = {});

// The same writer for rows that come in order (row_sink.h), holding a few
// bands of them; `shape` says what the rows hold. The file is the one
// writePng makes of the same rows.
std::unique_ptr<RowSink> openPngWriter(const FltBitmap& shape,
                                       double xResolution, double yResolution,
                                       const std::string& path, bool replace,
                                       const CompressionSettings& settings,
                                       const ColourProfile& profile);

}  // namespace sct

#endif
