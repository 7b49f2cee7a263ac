// The table hostcolor_icc.so hands the colour library (icc_library.h).
#include "host/color/icc_library.h"

namespace host_color {

namespace {

// Gives the table a plain function pointer to the deleter; null is harmless, since it ends in a
// delete.
void deleteTransform(const IccTransform* transform) {
  IccTransformDeleter()(transform);
}

// Filled by position, so entries must keep the order in which IccEntries declares its members.
const IccEntries kEntries = {
    sizeof(IccEntries),      deleteTransform,
    makeIccTransform,        convertWithIcc,
    describeIcc,             clr::iccEngineVersion,
    clr::makeImageTransform, clr::transformImagePixels,
    clr::sourceDescription,  clr::destinationDescription,
    clr::profileLayoutOf,    clr::profileDescriptionOf,
};

}  // namespace

// C linkage leaves the name unmangled for lookup by string; default visibility exports it even
// under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) const IccEntries*
hostColorIccEntries() {
  return &kEntries;
}

}  // namespace host_color
