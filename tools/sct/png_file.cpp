/*
 * Converts between PNG files and in-memory bitmaps through libpng. Reading checks the signature,
 * lets one helper parse the header and choose transforms, verifies the resulting row size, and
 * then has a second helper decode straight into the bitmap. Writing sends rows through a temporary
 * output file that is committed only after the encoder has finished. The helpers turn libpng
 * errors into a false return, and the callers turn that into a FileError with the saved message.
 */
#include "png_file.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <vector>

#include "errors.h"
#include "input_file.h"
#include "output_file.h"

namespace sct {

namespace {

// libpng reports errors by longjmp. Everything that runs between a setjmp
// and the jump is plain C-style code without destructors; the C++ objects
// that own the streams and buffers live in the callers, outside.
struct PngFailure {
  char message[200];
};

// libpng requires that an error handler never return. The text, cut to 199 characters, goes into
// the caller's PngFailure, which outlives the jump; control lands in the setjmp of the running
// helper, which returns false.
void PNGCBAPI onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void PNGCBAPI onPngWarning(png_structp, png_const_charp) {}

// Frees both structures on every exit, including a throw. libpng accepts null pointers here, so a
// half-finished creation is covered.
struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool hadAlpha = false;
  bool gray = false;  // delivered as one 8-bit level a pixel
  bool deep = false;  // 16-bit samples, reduced to 8
  size_t rowBytes = 0;
  png_uint_32 xPixelsPerMetre = 0;
  png_uint_32 yPixelsPerMetre = 0;
};

// Reads the header and sets the transforms that deliver 8-bit gray or
// blue, green, red rows. Returns false after a libpng error.
bool readPngHeader(png_structp png, png_infop info, FILE* file,
                   PngLayout* layout) {
  // Set anew in each helper, because jumping into a function that has already returned is
  // undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // readPng has already consumed the eight signature bytes, so libpng must not expect them in the
  // stream.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  int bitDepth = 0;
  int colourType = 0;
  png_get_IHDR(png, info, &layout->width, &layout->height, &bitDepth,
               &colourType, nullptr, nullptr, nullptr);
  layout->hadAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 ||
                     png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_uint_32 xDensity = 0;
  png_uint_32 yDensity = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  // With an unknown unit the two densities give only a pixel aspect ratio, so both fields stay 0,
  // meaning no resolution.
  if (png_get_pHYs(png, info, &xDensity, &yDensity, &unit) != 0 &&
      unit == PNG_RESOLUTION_METER) {
    layout->xPixelsPerMetre = xDensity;
    layout->yPixelsPerMetre = yDensity;
  }

  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  layout->deep = bitDepth == 16;
  // Scaling rounds to the nearest 8-bit level instead of cutting off the low byte: 0x00FF becomes
  // 1, not 0.
  if (bitDepth == 16) png_set_scale_16(png);
  // Expanding a palette turns its tRNS entries into an alpha channel too.
  if (layout->hadAlpha) png_set_strip_alpha(png);
  // The palette colour type carries the colour bit too, so a palette image comes out as three
  // bytes a pixel even if its entries are all gray.
  layout->gray = (colourType & PNG_COLOR_MASK_COLOR) == 0;
  png_set_bgr(png);
  png_set_interlace_handling(png);
  // Must follow every transform request: only now does png_get_rowbytes give the size of the rows
  // as delivered.
  png_read_update_info(png, info);
  layout->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// An interlaced image is filled in by several passes over the rows, so all row pointers must stay
// valid for the whole call.
bool readPngRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // The rest of the file up to IEND: a file cut short after its pixel data
  // is still a damaged file.
  png_read_end(png, info);
  return true;
}

// Pixels per metre for a resolution in pixels per inch.
png_uint_32 perMetre(int32_t pixelsPerInch) {
  // The rounding survives a round trip through perInch: 300 per inch gives 11811 per metre, and
  // 11811 * 0.0254 = 299.9994 rounds back to 300.
  return static_cast<png_uint_32>(std::lround(pixelsPerInch / 0.0254));
}

int32_t perInch(png_uint_32 pixelsPerMetre) {
  const double perInchValue = std::round(pixelsPerMetre * 0.0254);
  return perInchValue > INT32_MAX ? 0 : static_cast<int32_t>(perInchValue);
}

bool writePngImage(png_structp png, png_infop info, FILE* file,
                   const FltBitmap* bitmap, bool gray, int32_t xResolution,
                   int32_t yResolution, png_bytep line) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap->width),
               static_cast<png_uint_32>(bitmap->height), 8,
               gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (xResolution > 0 && yResolution > 0) {
    png_set_pHYs(png, info, perMetre(xResolution), perMetre(yResolution),
                 PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (int32_t row = 0; row < bitmap->height; ++row) {
    const uint8_t* pixels = imageRow(*bitmap, row);
    // A gray bitmap row is already the PNG row; libpng does not modify it.
    if (gray) {
      png_write_row(png, pixels);
    } else {
      rowToRgb(*bitmap, pixels, line);
      png_write_row(png, line);
    }
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Picture readPng(const std::string& path, const NoteSink& notes) {
  const InputStream file = openForReading(path);
  png_byte signature[8] = {};
  if (fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    throw FileError(path, "not a PNG file (no PNG signature)");
  }

  PngFailure failure = {};
  ReadStructs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure,
                                       onPngError, onPngWarning);
  if (structs.png != nullptr)
    structs.info = png_create_info_struct(structs.png);
  if (structs.png == nullptr || structs.info == nullptr) {
    throw FileError(path, "out of memory for the PNG decoder");
  }

  PngLayout layout;
  if (!readPngHeader(structs.png, structs.info, file.get(), &layout)) {
    throw FileError(path, std::string("corrupt PNG: ") + failure.message);
  }
  if (layout.width == 0 || layout.height == 0 || layout.width > INT32_MAX ||
      layout.height > INT32_MAX) {
    throw FileError(path, "unsupported PNG size");
  }
  const auto width = static_cast<int32_t>(layout.width);
  const auto height = static_cast<int32_t>(layout.height);
  const int pixelBytes = layout.gray ? 1 : 3;
  // libpng writes rowBytes bytes through each row pointer, directly into the bitmap, so the size
  // must match the pixel format exactly: an RGB image 100 pixels wide needs 300.
  if (layout.rowBytes != static_cast<size_t>(pixelBytes) * width) {
    throw FileError(path, "unsupported PNG layout");
  }

  Picture picture;
  picture.bitmap = createBitmap(width, height, 8 * pixelBytes, path);
  std::vector<png_bytep> rows(layout.height);
  for (int32_t row = 0; row < height; ++row) {
    rows[static_cast<size_t>(row)] = imageRow(*picture.bitmap, row);
  }
  if (!readPngRows(structs.png, structs.info, rows.data())) {
    throw FileError(path, std::string("corrupt PNG: ") + failure.message);
  }
  picture.xResolution = perInch(layout.xPixelsPerMetre);
  picture.yResolution = perInch(layout.yPixelsPerMetre);
  if (layout.deep) notes(path, kSamplesReduced);
  if (layout.hadAlpha) notes(path, kAlphaDropped);
  return picture;
}

void writePng(const FltBitmap& bitmap, int32_t xResolution, int32_t yResolution,
              const std::string& path, bool replace) {
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  const bool gray = isGrayBitmap(bitmap);
  // Any throw before the commit below destroys this object, which removes the temporary file and
  // leaves an existing target untouched.
  OutputFile output(path);
  PngFailure failure = {};
  WriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure,
                                        onPngError, onPngWarning);
  if (structs.png != nullptr)
    structs.info = png_create_info_struct(structs.png);
  if (structs.png == nullptr || structs.info == nullptr) {
    throw FileError(path, "out of memory for the PNG encoder");
  }
  // Holds one row in PNG's red, green, blue order. It is allocated here because a longjmp out of
  // the helper would skip a vector's destructor there.
  std::vector<png_byte> line(3 * static_cast<size_t>(bitmap.width));
  if (!writePngImage(structs.png, structs.info, output.stream(), &bitmap, gray,
                     xResolution, yResolution, line.data())) {
    throw FileError(path,
                    std::string("cannot write the PNG: ") + failure.message);
  }
  output.commit(replace);
}

}  // namespace sct
