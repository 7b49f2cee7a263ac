// Writes the readers fuzzer's seed corpus into a folder: small pictures in
// every format and kind the tool's own writers make (gray and colour, TIFF
// uncompressed, deflated and LZW), plain Netpbm files, and headers that
// claim more than their files hold. Made when the fuzzer runs, so that no
// binary file is kept in the repository.
#include <stdio.h>

#include <string>
#include <vector>

#include "errors.h"
#include "jpeg_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "testcard.h"
#include "tiff_file.h"

namespace {

void writeText(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  struct Size {
    int32_t width;
    int32_t height;
  };
  const Size sizes[] = {{1, 1}, {7, 3}, {33, 17}};
  const sct::TestcardModel models[] = {sct::TestcardModel::kRgb,
                                       sct::TestcardModel::kGray};
  try {
    for (const Size& size : sizes) {
      for (const sct::TestcardModel model : models) {
        sct::Picture picture;
        picture.bitmap = sct::drawTestcard(size.width, size.height, model);
        if (!picture.bitmap) return 1;
        picture.xResolution = 300;
        picture.yResolution = 300;
        const std::string base =
            folder + "/" + std::to_string(size.width) + "x" +
            std::to_string(size.height) +
            (model == sct::TestcardModel::kGray ? "-gray" : "-rgb");
        sct::writePng(*picture.bitmap, 300, 300, base + ".png");
        sct::writePnm(*picture.bitmap, base + ".pnm",
                      sct::PnmKind::kNatural);
        sct::writeJpeg(picture, base + ".jpg", sct::kDefaultJpegQuality);
        sct::writeTiff(picture, base + "-none.tif",
                       sct::TiffCompression::kNone);
        sct::writeTiff(picture, base + "-deflate.tif",
                       sct::TiffCompression::kDeflate);
        sct::writeTiff(picture, base + "-lzw.tif", sct::TiffCompression::kLzw);
      }
    }
  } catch (const sct::FileError& error) {
    fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  writeText(folder + "/plain.pgm", "P2\n# a comment\n3 2\n255\n0 128 255\n1 2 3\n");
  writeText(folder + "/plain.ppm", "P3 2 1 65535 0 1 2 65535 4 5\n");
  writeText(folder + "/deep.pgm", std::string("P5 2 1 65535\n\x01\x02\x03\x04", 17));
  writeText(folder + "/wide.pgm", "P5 700000000 1 65535\n");
  writeText(folder + "/wide.ppm", "P6 700000000 1 255\n");
  return 0;
}
