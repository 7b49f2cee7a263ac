// Colour transforms of whole pictures between ICC profiles, for hosts that
// change the colour space of pictures of their own: an RGB photo separated
// into a press's inks, RGB from one space into another, colour into gray.
// Loads do not use them; a load's inks become pixels through the settings
// of color_settings.h.
//
// A transform is made once (its profiles read and checked, so that a bad
// profile is refused before any pixel is touched), is immutable, and may be
// run by any number of threads at once.
#ifndef HOST_COLOR_IMAGE_TRANSFORM_H
#define HOST_COLOR_IMAGE_TRANSFORM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/color/color_settings.h"

namespace clr {

// The pixels on either side of a transform, 8 bits a sample, packed.
enum class PixelLayout {
  Gray8,  // one level, 255 white
  Bgr8,   // blue, green, red (the host's 24-bit bitmap)
  Cmyk8   // C, M, Y, K ink amounts, 255 full ink
};

// A profile of one side. Its bytes when it comes from memory (embedded in
// a picture, or read by the host); otherwise the file at `name`. With
// neither, the built-in profile of the layout's space: sRGB for RGB, a gray
// of sRGB's tone curve on a D50 white for gray (CMYK has none). `name`
// names the profile in messages either way.
struct ProfileSource {
  std::string name;
  std::vector<uint8_t> data;
};

struct TransformRequest {
  ProfileSource source;
  PixelLayout sourceLayout = PixelLayout::Bgr8;
  ProfileSource destination;
  PixelLayout destinationLayout = PixelLayout::Bgr8;
  Intent intent = Intent::Perceptual;
  bool blackPointCompensation = false;
};

class ImageTransform;  // opaque; defined by the colour library

// Reads and checks both profiles and joins them. On failure returns null
// and sets *error to a message that names the profile at fault (missing,
// not an ICC profile, of another colour space than its side's pixels, of a
// kind that cannot serve) or the pair that cannot be joined.
HOST_COLOR_API std::shared_ptr<const ImageTransform> makeImageTransform(
    const TransformRequest& request, std::string* error);

// Converts `pixelCount` pixels of the request's source layout into its
// destination layout. The buffers must not overlap.
HOST_COLOR_API void transformImagePixels(const ImageTransform& transform,
                                         const uint8_t* source,
                                         uint8_t* destination,
                                         size_t pixelCount);

// The profiles' own descriptions ("Coated press proof"), "" where a
// profile has none; for the built-in ones, what they are ("sRGB, built
// in").
HOST_COLOR_API std::string sourceDescription(const ImageTransform& transform);
HOST_COLOR_API std::string destinationDescription(
    const ImageTransform& transform);

// The pixels a profile's colour space is for: gray, RGB or CMYK; `known`
// is false for any other space and for bytes that are no profile.
HOST_COLOR_API PixelLayout profileLayoutOf(const std::vector<uint8_t>& profile,
                                           bool* known);

// The description a profile's bytes give, "" when they give none or are no
// profile; for notes about profiles that no transform needed.
HOST_COLOR_API std::string profileDescriptionOf(
    const std::vector<uint8_t>& profile);

}  // namespace clr

#endif
