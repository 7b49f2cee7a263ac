// Inside the colour library: what a Settings holds, and the pieces the
// converters and the host-side API share. Nothing here crosses the library's
// boundary.
#ifndef HOST_COLOR_SETTINGS_INTERNAL_H
#define HOST_COLOR_SETTINGS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "host/color/color_settings.h"

namespace host_color {

// An ICC transform from the files' CMYK space to B, G, R pixels, built once
// and then only read: any number of converters on any number of threads
// may run pixels through it at once. Defined by icc_lcms.cpp, or by
// icc_unavailable.cpp in a build without lcms2, where none can be made.
class IccTransform;

// Deletes through the defining file, where the type is complete.
struct IccTransformDeleter {
  void operator()(const IccTransform* transform) const;
};
using IccTransformPointer =
    std::unique_ptr<const IccTransform, IccTransformDeleter>;

// Reads the request's profiles and builds the transform. On failure returns
// null and sets *error to a message that names the profile at fault. Only
// called for requests that name a CMYK profile.
IccTransformPointer makeIccTransform(const clr::SettingsRequest& request,
                                     std::string* error);

// Y, M, C, K ink amounts to B, G, R, 255, pixelCount pixels; the two buffers
// do not overlap.
void convertWithIcc(const IccTransform& transform, const uint8_t* source,
                    uint8_t* destination, size_t pixelCount);

// "CMYK profile /x/a.icc ("Press proof") to sRGB (built in)": which profiles
// the transform joins, as a person would want them named.
std::string describeIcc(const IccTransform& transform);

}  // namespace host_color

namespace clr {

class Settings {
 public:
  OutputMode output = OutputMode::Bgra;
  Intent intent = Intent::Perceptual;
  bool blackPointCompensation = false;
  // Set for B, G, R output from a CMYK profile; null for the plain formula
  // and for pass-through.
  host_color::IccTransformPointer transform;
};

}  // namespace clr

namespace host_color {

// The settings the calling thread installed, or null.
std::shared_ptr<const clr::Settings> settingsOfThisThread();

// The two pixel loops that need no profile (color.cpp). Four bytes a pixel
// on both sides; the buffers do not overlap.
//
// Y, M, C, K ink amounts to B, G, R, 255 by the formula in ink.h.
void inksToBlueGreenRed(const uint8_t* source, uint8_t* destination,
                        size_t pixelCount);
// Exchanges bytes 0 and 2 of every pixel: Y, M, C, K becomes C, M, Y, K and
// the other way round.
void swapCyanAndYellow(const uint8_t* source, uint8_t* destination,
                       size_t pixelCount);

}  // namespace host_color

#endif
