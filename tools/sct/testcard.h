// A test picture drawn by the host: the upper half eight colour bars, the
// lower half four horizontal ramps (gray, red, green, blue) from 0 to 255.
// It exercises every channel and every level.
#ifndef TOOLS_SCT_TESTCARD_H
#define TOOLS_SCT_TESTCARD_H

#include <stdint.h>

#include "bitmap.h"

namespace sct {

// A 24-bit top-down bitmap; null when the kernel cannot give it memory.
Bitmap drawTestcard(int32_t width, int32_t height);

}  // namespace sct

#endif
