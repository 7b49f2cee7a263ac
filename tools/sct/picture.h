// A decoded picture on its way between two files, and the notes a reader
// or writer makes about it.
#ifndef TOOLS_SCT_PICTURE_H
#define TOOLS_SCT_PICTURE_H

#include <stdint.h>

#include <functional>
#include <string>

#include "bitmap.h"

namespace sct {

struct Picture {
  Bitmap bitmap;
  // Pixels per inch; 0 or less when the source does not say.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  // An SCT input's resolution as its size fields give it, before the probe
  // truncates it to whole pixels per inch; 0 when not known. An SCT output
  // rounds this one.
  double preciseXResolution = 0;
  double preciseYResolution = 0;
  // The 32-bit pixels hold C, M, Y, K ink amounts (255 is full ink) rather
  // than B, G, R, 255: a CMYK image kept as CMYK, which only a separated
  // TIFF can take.
  bool inks = false;
  // The reader turned CMYK into these RGB pixels (by the formula or ICC
  // profiles, as the conversion's settings say).
  bool fromCmyk = false;
};

// Told, now and then, how far the file being read has come: rows decoded of
// the rows it holds.
using RowProgress = std::function<void(int64_t rowsDone, int64_t rowCount)>;

// Receives a remark about a file that is not a failure ("alpha channel
// dropped"). The tool prints it on stderr.
using NoteSink =
    std::function<void(const std::string& path, const std::string& note)>;

// The notes for changes that lose something, said once per file.
inline constexpr const char* kCmykByFormula =
    "CMYK converted to RGB (plain formula; --keep-cmyk keeps the inks)";
inline constexpr const char* kSamplesReduced =
    "16-bit samples reduced to 8 bits";
inline constexpr const char* kAlphaDropped =
    "alpha channel dropped (transparency is not kept)";
inline constexpr const char* kGrayAsRgb = "gray written as RGB";

}  // namespace sct

#endif
