// A test picture drawn by the host: the upper half eight colour bars, the
// lower half four horizontal ramps from 0 to 255. It exercises every channel
// and every level.
#ifndef LIBSCT_TESTCARD_H
#define LIBSCT_TESTCARD_H

#include <stdint.h>

#include "bitmap.h"

namespace sct {

enum class TestcardModel {
  kRgb,   // 24 bits: white to black bars, gray, red, green and blue ramps
  kGray,  // 8 bits: the RGB card's luma
  kCmyk   // 32 bits of C, M, Y, K inks: ink bars, one ramp per ink
};

// A top-down bitmap; null when the kernel cannot give it memory.
Bitmap drawTestcard(int32_t width, int32_t height,
                    TestcardModel model = TestcardModel::kRgb);

}  // namespace sct

#endif
