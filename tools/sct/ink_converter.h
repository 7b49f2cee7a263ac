// CMYK pixels that do not come from an SCT load (a CMYK TIFF, say) turned
// into B, G, R, 255 by the same colour library the loader uses, so that one
// image looks the same whichever file it arrives in, with the formula or
// with the ICC profiles the user chose.
//
// The library takes ink rows in the layout a four-separation load builds
// them: per pixel the yellow, magenta, cyan and black ink amounts, 255 full
// ink. This host fills the parameter block exactly as such a load does.
#ifndef TOOLS_SCT_INK_CONVERTER_H
#define TOOLS_SCT_INK_CONVERTER_H

#include <stdint.h>

#include <string>

#include "host/color.h"

namespace sct {

class InkConverter {
 public:
  // Creates a converter with whatever colour settings the calling thread
  // has installed (clr::ScopedSettings). Throws FileError naming `path`
  // when the library refuses.
  explicit InkConverter(const std::string& path);
  InkConverter(const InkConverter&) = delete;
  InkConverter& operator=(const InkConverter&) = delete;
  ~InkConverter();

  // `pixelCount` pixels of yellow, magenta, cyan, black ink into as many
  // pixels of the converter's output (4 bytes each). Throws FileError.
  void convert(const uint8_t* inks, uint8_t* pixels, int32_t pixelCount);

 private:
  std::string path_;
  // The library may keep the addresses of these records for the life of
  // the converter, so they live as long as it does.
  ClrParams params_ = {};
  ClrAuxBlock auxBlock_ = {};
  ClrSourceFormat sourceFormat_ = {};
  ClrConverter converter_ = nullptr;
};

}  // namespace sct

#endif
