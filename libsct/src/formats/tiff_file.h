// TIFF pictures through libtiff.
//
// Read: 8- and 16-bit gray, RGB and CMYK, in strips or tiles, contiguous or
// planar, in any of the eight orientations; extra samples (alpha) are
// dropped with a note. CMYK becomes RGB through the host colour library's
// engine, the one CMYK SCT loads use, unless it is to stay CMYK. Bilevel,
// 2- and 4-bit gray and palette images in strips are unpacked row by row
// into an 8-bit bitmap (with the colour map as its palette). Every other
// kind libtiff can render (tiled palette, YCbCr, CIE L*a*b*, ...) goes
// through its RGBA reader. Floating-point and signed samples are refused with a
// message.
//
// Written: 8-bit gray (min-is-black), RGB, or separated CMYK (InkSet CMYK)
// for a picture that holds ink amounts, with the resolution in inches.
#ifndef LIBSCT_TIFF_FILE_H
#define LIBSCT_TIFF_FILE_H

#include <memory>
#include <string>

#include "parallel_deflate.h"
#include "picture.h"
#include "row_sink.h"
#include "row_source.h"

namespace sct {

enum class TiffCompression { kNone, kDeflate, kLzw };

using TiffReadOptions = CmykReadOptions;

// Throws FileError naming `path` for a file that is not a TIFF, is damaged
// or cut short, or holds samples this reader refuses.
Picture readTiff(const std::string& path, const TiffReadOptions& options);

// The same reader for rows one at a time (row_source.h), a strip or a row
// of tiles decoded at a time; a TIFF of a kind that goes through libtiff's
// RGBA reader, packed samples, or an orientation other than the top row
// first is not read so.
OpenedPicture openTiffRows(const std::string& path,
                           const TiffReadOptions& options);

// Writes `picture` to `path` through a temporary file, its profile in the
// ICC tag; an existing file is
// replaced only when `replace` is set. Throws FileError.
// Deflate strips are compressed on `settings.threads` threads at once.
void writeTiff(const Picture& picture, const std::string& path,
               TiffCompression compression, bool replace = true,
               const CompressionSettings& settings = {});

// The same writer for rows that come in order (row_sink.h), holding a strip
// (a few, for deflate); the picture's bitmap gives only the shape. The file
// is the one writeTiff makes of the same rows.
std::unique_ptr<RowSink> openTiffWriter(const Picture& picture,
                                        const std::string& path,
                                        TiffCompression compression,
                                        bool replace,
                                        const CompressionSettings& settings);

}  // namespace sct

#endif
