// Host-side choices for the colour library: how the converters that a load
// creates turn ink amounts into pixels. Filters never see this header; the
// host makes its choice before it calls fltLoad, and the module itself keeps
// no settings.
//
// Settings are made once (profiles read and checked up front, so that a bad
// profile is refused before any file is touched), are immutable, and may be
// shared by any number of threads. A thread that is about to load installs
// them for itself; every converter clrCreate makes on that thread from then
// on uses them. A thread that installed nothing gets the plain formula and
// B, G, R, 255 pixels.
#ifndef HOST_COLOR_COLOR_SETTINGS_H
#define HOST_COLOR_COLOR_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/color.h"

namespace clr {

enum class OutputMode {
  // B, G, R, 255 per pixel for the host's 32-bit bitmap.
  Bgra,
  // C, M, Y, K ink amounts per pixel (255 is full ink), exactly as the
  // file stores them once complemented: no colour conversion at all.
  CmykPassThrough
};

enum class Intent {
  Perceptual,
  RelativeColorimetric,
  Saturation,
  AbsoluteColorimetric
};

struct SettingsRequest {
  OutputMode output = OutputMode::Bgra;
  // Empty: no colour management, the plain formula. Otherwise the ICC
  // profile of the files' CMYK space; the RGB side is rgbProfilePath, or
  // sRGB when that is empty.
  std::string cmykProfilePath;
  // The CMYK profile's bytes, when it comes from memory (a profile embedded
  // in an image) rather than from a file; cmykProfilePath then only names
  // it in messages ("embedded in scan.tif").
  std::vector<uint8_t> cmykProfileData;
  std::string rgbProfilePath;
  Intent intent = Intent::Perceptual;
  // Maps the CMYK profile's black onto the RGB profile's, so that the
  // darkest inks keep their shadow detail instead of clipping.
  bool blackPointCompensation = false;
};

class Settings;  // opaque; defined by the colour library

// Reads and checks the profiles the request names. On failure returns null
// and sets *error to a message that names the profile and what is wrong
// with it (missing, unreadable, not an ICC profile, wrong colour space).
//
// A profile only takes effect through a CMYK profile: an RGB profile without
// one is refused, and so is any profile with CmykPassThrough, which converts
// no colour. A user who names a profile expects it to change the result;
// saying that it will not is better than ignoring it.
HOST_COLOR_API std::shared_ptr<const Settings> makeSettings(
    const SettingsRequest& request, std::string* error);

// Converters created on the calling thread from now on use `settings`; null
// restores the plain formula. Converters already created keep theirs.
HOST_COLOR_API void useSettingsOnThisThread(
    std::shared_ptr<const Settings> settings);

// One line for --verbose output: what converters made with `settings` write
// and from which profiles, e.g. "B, G, R by ICC: CMYK profile /x/a.icc
// ("Press") to sRGB (built in), perceptual intent". Null describes what a
// thread that installed nothing gets.
HOST_COLOR_API std::string describeSettings(const Settings* settings);

// Converts `pixelCount` pixels of C, M, Y, K ink amounts (255 is full ink;
// the order of a separated TIFF) into B, G, R, 255 with the colour engine of
// `settings`: its ICC transform when it has one, the plain formula
// otherwise (and for null). The output mode does not apply: this serves
// hosts that must turn CMYK pixels of their own into RGB, whatever their
// loads are set to give. The buffers must not overlap.
HOST_COLOR_API void convertCmykToBgra(const Settings* settings,
                                      const uint8_t* cmyk, uint8_t* bgra,
                                      size_t pixelCount);

// "CMYK profile /x/a.icc ("Press") to sRGB (built in), perceptual intent"
// (", black point compensation" when asked): the profiles of an ICC
// conversion, or "" for any other settings.
HOST_COLOR_API std::string describeProfiles(const Settings* settings);

// Whether converters made with `settings` go through an ICC transform; false
// for the plain formula, the pass-through and null.
HOST_COLOR_API bool usesIcc(const Settings* settings);

// False in a build without lcms2, where makeSettings refuses every profile.
HOST_COLOR_API bool iccAvailable();

// "lcms2 2.14", the ICC engine the library runs on; "" without one.
HOST_COLOR_API std::string iccEngineVersion();

// Installs settings for the life of a scope on this thread.
class ScopedSettings {
 public:
  explicit ScopedSettings(std::shared_ptr<const Settings> settings) {
    useSettingsOnThisThread(std::move(settings));
  }
  ~ScopedSettings() { useSettingsOnThisThread(nullptr); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
};

}  // namespace clr

#endif
