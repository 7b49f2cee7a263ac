// A decoded picture on its way between two files, and the notes a reader
// or writer makes about it.
#ifndef TOOLS_SCT_PICTURE_H
#define TOOLS_SCT_PICTURE_H

#include <stdint.h>

#include <functional>
#include <string>

#include "bitmap.h"

namespace sct {

struct Picture {
  Bitmap bitmap;
  // Pixels per inch; 0 or less when the source does not say.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
};

// Receives a remark about a file that is not a failure ("alpha channel
// dropped"). The tool prints it on stderr.
using NoteSink =
    std::function<void(const std::string& path, const std::string& note)>;

}  // namespace sct

#endif
