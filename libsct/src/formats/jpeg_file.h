// JPEG pictures through libjpeg-turbo.
//
// Read: 8-bit gray, YCbCr or RGB, and CMYK or YCCK. Adobe's encoder stores
// CMYK inverted (0 is full ink) and says so with its APP14 marker; with
// that marker the samples are turned back into ink amounts. CMYK becomes
// RGB through the host colour library's engine unless it is to stay CMYK.
// The JFIF density becomes the resolution; where it states none (no JFIF
// header, or a density unit of 0: only the aspect ratio) the EXIF block's
// resolution does, in inches or centimetres. An EXIF orientation is
// reported in a note, not applied, since the stored rows are what every
// other format gets.
//
// Written: 8-bit gray, RGB (YCbCr, 4:4:4 from quality 90 up and 4:2:0
// below, as other tools choose, unless a sampling is asked for), or CMYK
// for ink amounts, stored inverted with Adobe's APP14 marker as Adobe's
// encoder does and as the reader takes it; at a quality from 1 to 100,
// with the resolution in the JFIF density and the profile in APP2 markers.
// The Huffman tables are made for the image; a restart marker follows each
// band of rows the writer compressed on its own.
#ifndef LIBSCT_JPEG_FILE_H
#define LIBSCT_JPEG_FILE_H

#include <memory>
#include <string>

#include "picture.h"
#include "row_sink.h"
#include "row_source.h"

namespace sct {

using JpegReadOptions = CmykReadOptions;

// Throws FileError naming `path` for a file that is not a JPEG, is damaged
// or cut short, or claims more pixels than its size can hold.
Picture readJpeg(const std::string& path, const JpegReadOptions& options);

// The same reader for scanlines one at a time (row_source.h); a JPEG whose
// decoder holds the whole image (progressive or multi-scan) is not read so.
OpenedPicture openJpegRows(const std::string& path,
                           const JpegReadOptions& options);

constexpr int kDefaultJpegQuality = 90;
// The largest side a JPEG holds: libjpeg's JPEG_MAX_DIMENSION.
constexpr int64_t kLargestJpegSide = 65500;

// The JFIF density is a 16-bit whole number.
constexpr int32_t kMostJpegDensity = 65535;

// The chroma sampling of a colour JPEG: how many luma samples share one
// of each chroma channel across and down.
enum class JpegSampling {
  kByQuality,  // 4:4:4 from quality 90 up, 4:2:0 below
  k444,        // none shared
  k422,        // two across
  k420         // two across and two down
};

constexpr int kFullChromaQuality = 90;

// Writes `picture` to `path` through a temporary file; an existing file is
// replaced only when `replace` is set. The image is compressed in bands on
// up to `threads` threads (the bytes are the same for any number), with
// Huffman tables made for it. Throws FileError.
void writeJpeg(const Picture& picture, const std::string& path, int quality,
               bool replace = true,
               JpegSampling sampling = JpegSampling::kByQuality,
               unsigned threads = 1);

// The same writer for rows that come in order (row_sink.h); the picture's
// bitmap gives only the shape. It holds a few bands of rows, and the
// compressed bands until finish() writes the file: beyond 16 MiB of them
// (or the image's size in samples) in an unlinked file beside the output.
std::unique_ptr<RowSink> openJpegWriter(const Picture& picture,
                                        const std::string& path, int quality,
                                        bool replace, JpegSampling sampling,
                                        unsigned threads);

}  // namespace sct

#endif
