#include "jpeg_file.h"

#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <vector>

#include "errors.h"
#include "input_file.h"
#include "output_file.h"

namespace sct {

namespace {

// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the setjmp of the step that called the library. Each step
// is plain C-style code without destructors between the setjmp and the
// calls that may jump; the C++ objects live in the callers.
struct JpegErrors {
  jpeg_error_mgr manager;  // first, so that the library's pointer is ours
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // A warning that means lost pixels: the data ends early or is cut by a
  // marker. The library fills the rest with gray and carries on.
  bool damaged;
  char firstWarning[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr common) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  (*common->err->format_message)(common, errors->message);
  longjmp(errors->jump, 1);
}

void onJpegMessage(j_common_ptr common, int level) {
  if (level >= 0) return;  // trace messages
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  const int code = common->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) errors->damaged = true;
  if (errors->firstWarning[0] == '\0') {
    (*common->err->format_message)(common, errors->firstWarning);
  }
}

void initErrors(JpegErrors* errors, j_common_ptr common) {
  memset(errors, 0, sizeof *errors);
  common->err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = onJpegError;
  errors->manager.emit_message = onJpegMessage;
}

// A progressive file may hold any number of scans, each a pass over the
// whole image; a few hundred bytes of empty scans would keep a decoder
// busy for hours. No encoder needs more than a few dozen.
constexpr int kMostScans = 1000;

void onJpegProgress(j_common_ptr common) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
  if (common->is_decompressor && decompress->input_scan_number > kMostScans) {
    ERREXIT1(common, JERR_BAD_PROGRESSION, decompress->input_scan_number);
  }
}

struct Decompressor {
  jpeg_decompress_struct info;
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

struct Compressor {
  jpeg_compress_struct info;
  bool created = false;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&info);
  }
};

// What the header says, in plain values the C++ side can use.
struct JpegLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  bool cmyk = false;
  bool gray = false;
  bool adobeInverted = false;
  uint8_t densityUnit = 0;  // 1 dots per inch, 2 per centimetre
  uint16_t xDensity = 0;
  uint16_t yDensity = 0;
  int orientation = 1;  // EXIF's, 1 when absent
  // The embedded ICC profile, joined from its APP2 markers; the library's
  // malloc'd copy, which the caller frees.
  JOCTET* profile = nullptr;
  unsigned int profileBytes = 0;
};

// The orientation tag (0x0112) of an EXIF block's first image directory, or
// 1 when there is none or the block is damaged.
int exifOrientation(const uint8_t* data, size_t size) {
  if (size < 6 + 8 || memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const uint8_t* tiff = data + 6;
  const size_t tiffSize = size - 6;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  const auto get16 = [&](size_t at) -> uint32_t {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  const auto get32 = [&](size_t at) -> uint32_t {
    return little ? get16(at) | get16(at + 2) << 16
                  : get16(at) << 16 | get16(at + 2);
  };
  const uint64_t directory = get32(4);
  if (directory + 2 > tiffSize) return 1;
  const uint32_t entries = get16(directory);
  for (uint32_t entry = 0; entry < entries; ++entry) {
    const uint64_t at = directory + 2 + 12 * uint64_t{entry};
    if (at + 12 > tiffSize) return 1;
    // A SHORT, count 1, its value in the first two bytes of the field.
    if (get16(at) == 0x0112 && get16(at + 2) == 3) {
      const uint32_t value = get16(at + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

std::string orientationText(int orientation) {
  switch (orientation) {
    case 2:
      return "mirrored left to right";
    case 3:
      return "turned half way";
    case 4:
      return "mirrored top to bottom";
    case 5:
      return "mirrored along the main diagonal";
    case 6:
      return "to be turned a quarter clockwise";
    case 7:
      return "mirrored along the other diagonal";
    default:
      return "to be turned a quarter anticlockwise";
  }
}

bool readJpegHeader(jpeg_decompress_struct* info, JpegErrors* errors,
                    FILE* file, uint64_t memoryLimit, JpegLayout* layout) {
  if (setjmp(errors->jump)) return false;
  jpeg_stdio_src(info, file);
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);  // EXIF
  jpeg_save_markers(info, JPEG_APP0 + 2, 0xFFFF);  // ICC profile
  jpeg_read_header(info, TRUE);
  // A damaged profile is no profile; the pixels are still there.
  if (!jpeg_read_icc_profile(info, &layout->profile, &layout->profileBytes)) {
    layout->profile = nullptr;
    layout->profileBytes = 0;
  }
  layout->width = info->image_width;
  layout->height = info->image_height;
  layout->components = info->num_components;
  layout->cmyk =
      info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  layout->gray = info->jpeg_color_space == JCS_GRAYSCALE;
  layout->adobeInverted = layout->cmyk && info->saw_Adobe_marker;
  if (info->saw_JFIF_marker) {
    layout->densityUnit = info->density_unit;
    layout->xDensity = info->X_density;
    layout->yDensity = info->Y_density;
  }
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr;
       marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      const int orientation =
          exifOrientation(marker->data, marker->data_length);
      if (orientation != 1) layout->orientation = orientation;
    }
  }
  info->out_color_space = layout->cmyk   ? JCS_CMYK
                          : layout->gray ? JCS_GRAYSCALE
                                         : JCS_EXT_BGR;
  info->mem->max_memory_to_use = static_cast<long>(
      std::min<uint64_t>(memoryLimit, static_cast<uint64_t>(LONG_MAX)));
  return true;
}

// Where the decoded rows go: straight into the bitmap, or (CMYK) through a
// row of samples that becomes ink amounts and then, unless they are kept,
// B, G, R, 255 pixels.
struct RowTarget {
  FltBitmap* bitmap;
  uint8_t* inkRow;  // 4 bytes a pixel, or null when rows go straight in
  bool invert;      // Adobe's CMYK: 255 - sample is the ink
  bool keepInks;
  const clr::Settings* settings;
  const RowProgress* progress;
};

bool readJpegRows(jpeg_decompress_struct* info, JpegErrors* errors,
                  const RowTarget* target) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(info);
  const size_t width = info->output_width;
  while (info->output_scanline < info->output_height) {
    const auto row = static_cast<int32_t>(info->output_scanline);
    uint8_t* out = imageRow(*target->bitmap, row);
    JSAMPROW line = target->inkRow != nullptr ? target->inkRow : out;
    jpeg_read_scanlines(info, &line, 1);
    if (target->inkRow != nullptr) {
      if (target->invert) {
        for (size_t i = 0; i < 4 * width; ++i) {
          target->inkRow[i] = static_cast<uint8_t>(255 - target->inkRow[i]);
        }
      }
      if (target->keepInks) {
        memcpy(out, target->inkRow, 4 * width);
      } else {
        clr::convertCmykToBgra(target->settings, target->inkRow, out, width);
      }
    }
    if (*target->progress &&
        (row % 64 == 63 || row + 1 == target->bitmap->height)) {
      (*target->progress)(row + 1, target->bitmap->height);
    }
  }
  jpeg_finish_decompress(info);
  return true;
}

int32_t pixelsPerInch(uint8_t unit, uint16_t density) {
  if (density == 0) return 0;
  if (unit == 1) return density;
  if (unit == 2) return static_cast<int32_t>(density * 2.54 + 0.5);
  return 0;
}

bool writeJpegImage(jpeg_compress_struct* info, JpegErrors* errors, FILE* file,
                    const Picture* picture, bool gray, int quality,
                    uint8_t* line) {
  if (setjmp(errors->jump)) return false;
  const FltBitmap& bitmap = *picture->bitmap;
  jpeg_stdio_dest(info, file);
  info->image_width = static_cast<JDIMENSION>(bitmap.width);
  info->image_height = static_cast<JDIMENSION>(bitmap.height);
  info->input_components = gray ? 1 : 3;
  info->in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  info->write_JFIF_header = TRUE;
  // The density field holds 16 bits; a resolution beyond it is left out
  // rather than written wrong.
  if (picture->xResolution > 0 && picture->yResolution > 0 &&
      picture->xResolution <= kMostJpegDensity &&
      picture->yResolution <= kMostJpegDensity) {
    info->density_unit = 1;
    info->X_density = static_cast<UINT16>(picture->xResolution);
    info->Y_density = static_cast<UINT16>(picture->yResolution);
  }
  jpeg_start_compress(info, TRUE);
  const std::vector<uint8_t>& profile = picture->profile.icc;
  if (!profile.empty()) {
    jpeg_write_icc_profile(info, profile.data(),
                           static_cast<unsigned int>(profile.size()));
  }
  for (int32_t row = 0; row < bitmap.height; ++row) {
    uint8_t* pixels = imageRow(bitmap, row);
    if (!gray) rowToRgb(bitmap, pixels, line);
    JSAMPROW rowPointer = gray ? pixels : line;
    jpeg_write_scanlines(info, &rowPointer, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

Picture readJpeg(const std::string& path, const JpegReadOptions& options) {
  const InputStream file = openForReading(path);
  struct stat status;
  const uint64_t fileBytes =
      fstat(fileno(file.get()), &status) == 0 ? status.st_size : 0;

  JpegErrors errors;
  Decompressor decompressor;
  initErrors(&errors, reinterpret_cast<j_common_ptr>(&decompressor.info));
  jpeg_create_decompress(&decompressor.info);
  decompressor.created = true;
  jpeg_progress_mgr progress = {};
  progress.progress_monitor = onJpegProgress;
  decompressor.info.progress = &progress;

  // A header may claim 65500 x 65500 pixels in a few hundred bytes. The
  // library's own memory (whole-image coefficients for a progressive file
  // take two bytes a sample) is held to what a plausible image needs.
  const uint64_t plausible = plausibleDecodedBytes(fileBytes);
  JpegLayout layout;
  const bool headerRead =
      readJpegHeader(&decompressor.info, &errors, file.get(),
                     3 * plausible + kUnquestionedDecodedBytes, &layout);
  Picture picture;
  if (layout.profile != nullptr) {
    picture.profile.icc.assign(layout.profile,
                               layout.profile + layout.profileBytes);
    free(layout.profile);
  }
  if (!headerRead) {
    throw FileError(path, std::string("corrupt JPEG: ") + errors.message);
  }
  const uint64_t claimed =
      uint64_t{layout.width} * layout.height * std::max(layout.components, 1);
  if (claimed > plausible) {
    throw FileError(path, "corrupt JPEG: it claims " +
                              imageSizeText(layout.width, layout.height) +
                              " pixels but holds " + std::to_string(fileBytes) +
                              " bytes");
  }
  if (layout.width == 0 || layout.height == 0 || layout.width > INT32_MAX ||
      layout.height > INT32_MAX) {
    throw FileError(path, "unsupported JPEG size (" +
                              imageSizeText(layout.width, layout.height) + ")");
  }
  const auto width = static_cast<int32_t>(layout.width);
  const auto height = static_cast<int32_t>(layout.height);

  picture.inks = layout.cmyk && options.keepCmyk;
  picture.fromCmyk = layout.cmyk && !picture.inks;
  std::shared_ptr<const clr::Settings> engine = options.rgbSettings;
  if (picture.fromCmyk && options.cmykEngine) {
    engine = options.cmykEngine(picture.profile.icc);
    picture.conversion = engine;
  }
  picture.bitmap = createBitmap(width, height,
                                layout.cmyk   ? 32
                                : layout.gray ? 8
                                              : 24,
                                path);
  std::vector<uint8_t> inkRow(layout.cmyk ? 4 * static_cast<size_t>(width) : 0);
  RowTarget target = {
      picture.bitmap.get(), layout.cmyk ? inkRow.data() : nullptr,
      layout.adobeInverted, picture.inks,
      engine.get(),         &options.progress};
  if (!readJpegRows(&decompressor.info, &errors, &target)) {
    throw FileError(path, std::string("corrupt JPEG: ") + errors.message);
  }
  if (errors.damaged) {
    throw FileError(path, std::string("corrupt JPEG: ") + errors.firstWarning);
  }
  picture.xResolution = pixelsPerInch(layout.densityUnit, layout.xDensity);
  picture.yResolution = pixelsPerInch(layout.densityUnit, layout.yDensity);
  if (options.notes) {
    if (errors.firstWarning[0] != '\0') {
      options.notes(path,
                    std::string("the decoder warns: ") + errors.firstWarning);
    }
    if (layout.orientation != 1) {
      options.notes(path, "EXIF orientation " +
                              std::to_string(layout.orientation) + " (" +
                              orientationText(layout.orientation) +
                              ") not applied; the rows are kept as stored");
    }
  }
  return picture;
}

void writeJpeg(const Picture& picture, const std::string& path, int quality,
               bool replace) {
  const FltBitmap& bitmap = *picture.bitmap;
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  if (picture.inks) {
    throw FileError(path, "CMYK kept as inks can only be written as TIFF");
  }
  if (bitmap.width > JPEG_MAX_DIMENSION || bitmap.height > JPEG_MAX_DIMENSION) {
    throw FileError(path, "too large for JPEG (" +
                              imageSizeText(bitmap.width, bitmap.height) +
                              "; at most " +
                              std::to_string(JPEG_MAX_DIMENSION) + " a side)");
  }
  const bool gray = isGrayBitmap(bitmap);
  OutputFile output(path);
  JpegErrors errors;
  Compressor compressor;
  initErrors(&errors, reinterpret_cast<j_common_ptr>(&compressor.info));
  jpeg_create_compress(&compressor.info);
  compressor.created = true;
  std::vector<uint8_t> line(3 * static_cast<size_t>(bitmap.width));
  if (!writeJpegImage(&compressor.info, &errors, output.stream(), &picture,
                      gray, quality, line.data())) {
    throw FileError(path,
                    std::string("cannot write the JPEG: ") + errors.message);
  }
  output.commit(replace);
}

}  // namespace sct
