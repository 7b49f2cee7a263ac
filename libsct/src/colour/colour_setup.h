// The colour side of a conversion, from what a user asks of it to the
// settings every conversion of a run shares: which colour model the output
// gets, through which profiles, with their bytes read once. The tool's
// options and the library's come here alike, so that both convert the
// same way.
#ifndef LIBSCT_COLOUR_SETUP_H
#define LIBSCT_COLOUR_SETUP_H

#include <optional>
#include <stdexcept>
#include <string>

#include "convert.h"

namespace sct {

// What is asked of the colours, as the options say it.
struct ColourRequest {
  bool keepCmyk = false;  // --keep-cmyk
  bool gray = false;      // --gray
  std::optional<std::string> separation;  // --separate PROFILE
  std::string cmykProfile;                // --cmyk-profile
  std::string rgbProfile;                 // --rgb-profile
  std::string inputProfile;               // --input-profile
  std::optional<clr::Intent> intent;      // --intent
  bool blackPointCompensation = false;
  bool ignoreEmbedded = false;            // --ignore-embedded-profile
};

// A profile that cannot be read or used; the message names it.
class ColourSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills the colour fields of `options` (whose `rgb` is already set) for
// outputs of `outputFormat` (nothing: a batch, whose outputs share one):
// the colour target, whether CMYK stays CMYK, the profiles' bytes and the
// colour library's settings for loads and for CMYK outside them. Throws
// ColourSetupError.
void setUpColour(const ColourRequest& request,
                 std::optional<FileFormat> outputFormat,
                 ConversionOptions* options);

}  // namespace sct

#endif
