// ICC colour management lives in a library of its own, hostcolor_icc.so
// beside the colour library, loaded the first time a profile is read: lcms2
// comes with it, and loading it at every start would cost a conversion that
// names no profile (gray, RGB, CMYK by the formula) more than its work.
//
// icc_loader.cpp, in the colour library, defines the ICC calls of
// settings_internal.h and image_transform.h as calls through the table the
// library hands out; icc_lcms.cpp, in the library, holds the real ones.
#ifndef HOST_COLOR_ICC_LIBRARY_H
#define HOST_COLOR_ICC_LIBRARY_H

#include <stdint.h>

#include "host/color/image_transform.h"
#include "host/color/settings_internal.h"

namespace host_color {

struct IccEntries {
  uint32_t size;  // sizeof(IccEntries), checked by the colour library
  void (*deleteIccTransform)(const IccTransform* transform);
  decltype(&host_color::makeIccTransform) makeIccTransform;
  decltype(&host_color::convertWithIcc) convertWithIcc;
  decltype(&host_color::describeIcc) describeIcc;
  decltype(&clr::iccEngineVersion) iccEngineVersion;
  decltype(&clr::makeImageTransform) makeImageTransform;
  decltype(&clr::transformImagePixels) transformImagePixels;
  decltype(&clr::sourceDescription) sourceDescription;
  decltype(&clr::destinationDescription) destinationDescription;
  decltype(&clr::profileLayoutOf) profileLayoutOf;
  decltype(&clr::profileDescriptionOf) profileDescriptionOf;
};

// The library's one export, looked up by this name.
#define HOST_COLOR_ICC_ENTRIES_EXPORT "hostColorIccEntries"
extern "C" const IccEntries* hostColorIccEntries();

}  // namespace host_color

#endif
