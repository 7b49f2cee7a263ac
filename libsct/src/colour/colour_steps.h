// The colour steps of a conversion after its input is read: RGB or gray
// separated into a press's inks, RGB into another RGB space, colour into
// gray, and kept inks told where their profile was not needed. Each step
// goes through ICC profiles where there are any, and each change is one
// note naming both ends.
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

#include <string>
#include <vector>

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

// Runs the steps `choices` ask of `picture`, read from `path`, for an
// output that carries a profile (`outputCarriesProfile`) or not. Inks the
// reader kept are to stay inks unless gray is asked for. Throws FileError
// naming `path` when a profile the picture embeds cannot be joined to the
// destination's or its pixels cannot be had.
void applyColourSteps(Picture& picture, const std::string& path,
                      const ColourChoices& choices, bool outputCarriesProfile,
                      const NoteSink& notes, const NoteSink& details);

// Whether applyColourSteps would make new pixels of `picture` (rather than
// only notes and a profile), told from its model alone: the bitmap may be
// a descriptor without pixels.
bool colourStepsConvertPixels(const Picture& picture,
                              const ColourChoices& choices);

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
