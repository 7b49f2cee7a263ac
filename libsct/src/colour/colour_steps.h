// The colour steps of a conversion after its input is read: RGB or gray
// separated into a press's inks, RGB into another RGB space, colour into
// gray, and kept inks told where their profile was not needed. Each step
// goes through ICC profiles where there are any, and each change is one
// note naming both ends. What the steps do is decided from the picture's
// header; its pixels are then converted a row at a time, whether the
// picture is held whole or its rows pass from a reader to a writer.
//
// The source space of a picture is its embedded profile, else
// --input-profile when that is of the picture's space, else sRGB for RGB
// and gray; a CMYK picture's is --cmyk-profile, else its embedded profile,
// else none (the plain formula). CMYK that becomes RGB does so in its
// reader, through the same engine as an SCT load; the note for it is made
// here too.
#ifndef LIBSCT_COLOUR_STEPS_H
#define LIBSCT_COLOUR_STEPS_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"
#include "host/color/color_settings.h"
#include "picture.h"

namespace sct {

// A profile the user named: the path as given, and its bytes.
struct NamedProfile {
  std::string path;
  std::vector<uint8_t> bytes;
  bool given() const { return !path.empty(); }
};

// The colour model every output of a conversion gets.
enum class ColourTarget {
  kAsOutputHolds,  // what the input is, where the output can hold it
  kRgb,            // --rgb, --rgb-profile
  kGray,           // --gray
  kCmyk            // --separate
};

struct ColourChoices {
  ColourTarget target = ColourTarget::kAsOutputHolds;
  NamedProfile separation;  // --separate: the CMYK output profile
  NamedProfile input;       // --input-profile
  NamedProfile rgb;         // --rgb-profile
  NamedProfile cmyk;        // --cmyk-profile
  clr::Intent intent = clr::Intent::Perceptual;
  bool blackPointCompensation = false;
  bool ignoreEmbedded = false;  // --ignore-embedded-profile
};

// The pixel work of the colour steps, one image row at a time: a row in
// the layout of the picture as read becomes a row in the layout of the
// picture the steps make. It holds the colour transform and a scratch row,
// so one converter serves one thread at a time.
class ColourRows {
 public:
  // Converts `width` pixels fed as the read row is, or widened to blue,
  // green, red triples first (when `widensToBgr`); `scratch` holds
  // `stepScratchBytes` for the step's own use.
  using PixelStep =
      std::function<void(const uint8_t* from, uint8_t* to, uint8_t* scratch)>;

  ColourRows(Bitmap read, int32_t bitsPerPixel, bool widensToBgr,
             size_t stepScratchBytes, PixelStep step);

  // The bitmap as read: the pixels of a picture read whole, or only the
  // shape of one read by rows, in which its reader delivers them.
  const FltBitmap& read() const { return *read_; }

  // Bytes of one row as read, and as made (at bitsPerPixel()).
  size_t readRowBytes() const;
  size_t rowBytes() const;
  int32_t bitsPerPixel() const { return bitsPerPixel_; }

  // The memory the converter holds beside its transform: its scratch row.
  uint64_t heldBytes() const { return scratch_.size(); }

  // One row: `from` in the read bitmap's layout, `to` in the one made.
  void convertRow(const uint8_t* from, uint8_t* to);

 private:
  Bitmap read_;
  int32_t bitsPerPixel_;
  bool widensToBgr_;
  std::vector<uint8_t> scratch_;
  PixelStep step_;
};

// Decides the steps `choices` ask of `picture`, read from `path`, for an
// output that carries a profile (`outputCarriesProfile`) or not, from what
// the picture is alone: its bitmap may be a descriptor without pixels.
// Says the notes (and with -v the details) and sets what the picture
// becomes: its inks, fromCmyk, profile and readSeparations. Where the
// steps make new pixels, the picture's bitmap becomes the shape of the new
// ones (without pixels; 8 bits without a palette for gray, 32 for inks, 24
// for RGB) and the converter returned holds the bitmap as read; otherwise
// the bitmap stays and the result is null. Inks the reader kept are to
// stay inks unless gray is asked for. Throws FileError naming `path` when
// a profile the picture embeds cannot be joined to the destination's.
std::unique_ptr<ColourRows> decideColourSteps(Picture& picture,
                                              const std::string& path,
                                              const ColourChoices& choices,
                                              bool outputCarriesProfile,
                                              const NoteSink& notes,
                                              const NoteSink& details);

// The steps for a picture read whole: decideColourSteps, then every row
// through its converter into a new bitmap. Throws FileError naming `path`
// also when the new pixels cannot be had.
void applyColourSteps(Picture& picture, const std::string& path,
                      const ColourChoices& choices, bool outputCarriesProfile,
                      const NoteSink& notes, const NoteSink& details);

// The note for CMYK a reader turned into RGB through `settings` (the
// plain formula when they hold no ICC transform); `profileName` names
// the CMYK profile it went through.
std::string cmykToRgbNote(const clr::Settings* settings,
                          const std::string& profileName,
                          const ColourChoices& choices);

// "perceptual", "relative", "saturation", "absolute": the word --intent
// takes.
const char* intentWord(clr::Intent intent);

}  // namespace sct

#endif
