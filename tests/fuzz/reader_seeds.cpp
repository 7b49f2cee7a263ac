// Writes the readers fuzzer's seed corpus into a folder: small pictures in
// every format and kind the tool's own writers make (gray and colour, TIFF
// uncompressed, deflated and LZW), a JPEG with an EXIF block, plain Netpbm
// files, and headers that claim more than their files hold. Made when the
// fuzzer runs, so that no binary file is kept in the repository.
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <iterator>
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

std::string readText(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  fclose(file);
  return text;
}

// An APP1 marker of EXIF, little-endian: orientation 6 and 300 x 300 per
// inch in the main image's directory, the rationals after it.
constexpr uint8_t kExifMarker[] = {
    0xFF, 0xE1, 0,   86,                            // APP1, its length
    'E',  'x',  'i', 'f', 0, 0,                     // the block's name
    'I',  'I',  42,  0,   8, 0, 0, 0,               // TIFF header
    4,    0,                                        // four entries
    0x12, 0x01, 3,   0,   1, 0, 0, 0, 6,  0, 0, 0,  // Orientation
    0x1A, 0x01, 5,   0,   1, 0, 0, 0, 62, 0, 0, 0,  // XResolution
    0x1B, 0x01, 5,   0,   1, 0, 0, 0, 70, 0, 0, 0,  // YResolution
    0x28, 0x01, 3,   0,   1, 0, 0, 0, 2,  0, 0, 0,  // ResolutionUnit: inches
    0,    0,    0,   0,                             // no next directory
    44,   1,    0,   0,   1, 0, 0, 0,               // 300 / 1
    44,   1,    0,   0,   1, 0, 0, 0};

// A PNG chunk of `type` and `data`, its length and CRC around it.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  const auto bigEndian = [&chunk](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      chunk += static_cast<char>(value >> shift);
    }
  };
  bigEndian(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  bigEndian(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()),
            static_cast<uInt>(body.size()))));
  return chunk;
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
  // The EXIF marker right after the start of image.
  std::string jpeg = readText(folder + "/7x3-rgb.jpg");
  if (jpeg.size() < 2) return 1;
  jpeg.insert(2, std::string(std::begin(kExifMarker), std::end(kExifMarker)));
  writeText(folder + "/exif.jpg", jpeg);
  // Text chunks after IHDR (signature 8 bytes, IHDR 25): their length
  // fields are where a claim of gigabytes hides.
  std::string png = readText(folder + "/7x3-rgb.png");
  if (png.size() < 33) return 1;
  png.insert(33, pngChunk("tEXt", std::string("Comment\0a seed", 14)) +
                     pngChunk("zTXt", std::string("Title\0\0\x78\x9c\x03"
                                                  "\0\0\0\0\x01",
                                                  15)));
  writeText(folder + "/text.png", png);
  writeText(folder + "/plain.pgm", "P2\n# a comment\n3 2\n255\n0 128 255\n1 2 3\n");
  writeText(folder + "/plain.ppm", "P3 2 1 65535 0 1 2 65535 4 5\n");
  writeText(folder + "/deep.pgm", std::string("P5 2 1 65535\n\x01\x02\x03\x04", 17));
  writeText(folder + "/wide.pgm", "P5 700000000 1 65535\n");
  writeText(folder + "/wide.ppm", "P6 700000000 1 255\n");
  return 0;
}
