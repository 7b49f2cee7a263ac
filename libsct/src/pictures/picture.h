// A decoded picture on its way between two files, and the notes a reader
// or writer makes about it.
#ifndef LIBSCT_PICTURE_H
#define LIBSCT_PICTURE_H

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"
#include "host/color/color_settings.h"

namespace sct {

// What the pixels' numbers mean as colours, as a file states it.
struct ColourProfile {
  std::vector<uint8_t> icc;  // an ICC profile of the pixels' own space
  bool srgb = false;         // sRGB, without a profile to say so
};

struct Picture {
  Bitmap bitmap;
  // Pixels per inch; 0 or less when the source does not say.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  // An SCT input's resolution as its size fields give it, before the probe
  // truncates it to whole pixels per inch; 0 when not known. The TIFF writer
  // takes this one when it is set, the others their whole numbers.
  double preciseXResolution = 0;
  double preciseYResolution = 0;
  // The 32-bit pixels hold C, M, Y, K ink amounts (255 is full ink) rather
  // than B, G, R, 255: a CMYK image kept as CMYK, which only a separated
  // TIFF can take.
  bool inks = false;
  // The reader turned CMYK into these RGB pixels (by the formula or ICC
  // profiles, as the conversion's settings say).
  bool fromCmyk = false;
  // The colour engine that did it, when the reader chose one itself (from a
  // profile embedded in the file); null: the conversion's own settings.
  std::shared_ptr<const clr::Settings> conversion;
  // The profile the file carried (for ink amounts, the inks'), or what the
  // conversion to RGB made of the pixels.
  ColourProfile profile;
  // The separations of the colour model the file was read in (1 gray, 3
  // RGB, 4 CMYK) once a colour step changed it; 0 before.
  int32_t readSeparations = 0;
};

// The colour an alpha channel is laid over.
struct Background {
  uint8_t red = 255;
  uint8_t green = 255;
  uint8_t blue = 255;
};

// "#ffffff", for notes.
inline std::string backgroundText(const Background& colour) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "#";
  for (const uint8_t channel : {colour.red, colour.green, colour.blue}) {
    text += kDigits[channel >> 4];
    text += kDigits[channel & 15];
  }
  return text;
}

// Chooses the colour engine for a CMYK image to become RGB, given the
// profile embedded in its file (empty when none).
using CmykEngine = std::function<std::shared_ptr<const clr::Settings>(
    const std::vector<uint8_t>& embeddedProfile)>;

// Told, now and then, how far the file being read has come: rows decoded of
// the rows it holds.
using RowProgress = std::function<void(int64_t rowsDone, int64_t rowCount)>;

// Receives a remark about a file that is not a failure ("alpha channel
// dropped"). The tool prints it on stderr.
using NoteSink =
    std::function<void(const std::string& path, const std::string& note)>;

// "640 x 480", for messages about an image's size.
inline std::string imageSizeText(uint64_t width, uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// A header can claim any size in a few bytes. Where the codec has no bound
// of its own that real files keep to (JPEG, the fax codes), no encoder packs
// more than a few thousand decoded bytes into one stored byte (a blank fax
// page comes closest), so a claim beyond 65536 to one is refused before
// anything is sized from it; images that decode to no more than 64 MiB are
// never questioned. The decoded bytes a file of `fileBytes` may claim:
inline constexpr uint64_t kUnquestionedDecodedBytes = uint64_t{64} << 20;
inline uint64_t plausibleDecodedBytes(uint64_t fileBytes) {
  return std::max(kUnquestionedDecodedBytes, fileBytes * 65536);
}

// How a reader of a format that may hold CMYK (TIFF, JPEG) delivers it.
struct CmykReadOptions {
  // A CMYK image stays ink amounts (Picture::inks) instead of becoming RGB.
  bool keepCmyk = false;
  // The colour engine that turns CMYK into RGB (ICC profiles or the plain
  // formula); null means the plain formula.
  std::shared_ptr<const clr::Settings> rgbSettings;
  // Chooses the engine from the file's embedded profile instead; may be
  // empty.
  CmykEngine cmykEngine;
  NoteSink notes;        // may be empty
  RowProgress progress;  // may be empty
};

// The notes for changes that lose something, said once per file.
inline constexpr const char* kCmykByFormula =
    "CMYK converted to RGB by the plain formula (no CMYK profile)";
inline constexpr const char* kSamplesReduced =
    "16-bit samples reduced to 8 bits";
inline constexpr const char* kAlphaDropped =
    "alpha channel dropped (transparency is not kept)";
inline constexpr const char* kGrayAsRgb = "gray written as RGB";

}  // namespace sct

#endif
