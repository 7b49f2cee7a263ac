// A small PNG of any picture the tool reads, for file managers: the
// freedesktop thumbnailer convention calls `sct thumbnail --size N IN OUT`.
#ifndef LIBSCT_THUMBNAIL_H
#define LIBSCT_THUMBNAIL_H

#include <stdint.h>

#include <string>

#include "convert.h"

namespace sct {

// Reads `input` as convert does and writes `output` as a PNG that fits in
// `size` x `size` pixels, its aspect kept, each pixel the average of the
// pixels it covers; a picture that already fits is written as it is. Gray
// stays gray, everything else becomes RGB (CMYK through `options`' colour
// settings). Throws FileError naming the file at fault.
void writeThumbnail(const ModuleSource& module, const std::string& input,
                    const std::string& output, int32_t size,
                    const ConversionOptions& options);

}  // namespace sct

#endif
