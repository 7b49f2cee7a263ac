// The colour library built without lcms2 (where it is not installed for the
// target, as in a 32-bit build): the plain formula and pass-through work as
// everywhere, and a request for an ICC profile is refused up front.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host/color/image_transform.h"
#include "host/color/settings_internal.h"

namespace host_color {

class IccTransform {};

void IccTransformDeleter::operator()(const IccTransform* transform) const {
  delete transform;
}

IccTransformPointer makeIccTransform(const clr::SettingsRequest& request,
                                     std::string* error) {
  *error = request.cmykProfilePath +
           ": cannot be used: this build of the colour library has no ICC "
           "colour management (it was built without lcms2)";
  return nullptr;
}

void convertWithIcc(const IccTransform&, const uint8_t*, uint8_t*, size_t) {}

std::string describeIcc(const IccTransform&) { return ""; }

}  // namespace host_color

namespace clr {

bool iccAvailable() { return false; }

std::string iccEngineVersion() { return ""; }

class ImageTransform {};

std::shared_ptr<const ImageTransform> makeImageTransform(
    const TransformRequest&, std::string* error) {
  if (error != nullptr) {
    *error =
        "colour profiles cannot be used: this build of the colour library "
        "has no ICC colour management (it was built without lcms2)";
  }
  return nullptr;
}

void transformImagePixels(const ImageTransform&, const uint8_t*, uint8_t*,
                          size_t) {}

std::string sourceDescription(const ImageTransform&) { return ""; }

std::string destinationDescription(const ImageTransform&) { return ""; }

PixelLayout profileLayoutOf(const std::vector<uint8_t>&, bool* known) {
  *known = false;
  return PixelLayout::Bgr8;
}

std::string profileDescriptionOf(const std::vector<uint8_t>&) { return ""; }

}  // namespace clr
