#include "jpeg_file.h"

#include <errno.h>
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "byte_counts.h"
#include "errors.h"
#include "input_file.h"
#include "memory_budget.h"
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
  // The data ran out before the end marker (the library then makes one up
  // and goes on), and whether it did so after a scan rather than inside
  // one: a progressive file may end with the image whole but coarse.
  bool endedEarly;
  bool betweenScans;
};

void onJpegError(j_common_ptr common) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  // The stdio destination's write failed: the system's reason ("No space
  // left on device") says more than the library's guess at it.
  const int systemError = errno;
  if (common->err->msg_code == JERR_FILE_WRITE && systemError != 0) {
    snprintf(errors->message, sizeof errors->message, "%s",
             strerror(systemError));
  } else {
    (*common->err->format_message)(common, errors->message);
  }
  longjmp(errors->jump, 1);
}

void onJpegMessage(j_common_ptr common, int level) {
  if (level >= 0) return;  // trace messages
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  const int code = common->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) errors->damaged = true;
  if (code == JWRN_JPEG_EOF && !errors->endedEarly) {
    errors->endedEarly = true;
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
    errors->betweenScans =
        common->is_decompressor && decompress->total_iMCU_rows > 0 &&
        decompress->input_iMCU_row >= decompress->total_iMCU_rows;
  }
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
  // The first EXIF block of the APP1 markers, in the library's saved copy,
  // which lasts until the decompression starts; null when there is none.
  const uint8_t* exif = nullptr;
  size_t exifBytes = 0;
  // The embedded ICC profile, joined from its APP2 markers; the library's
  // malloc'd copy, which the caller frees.
  JOCTET* profile = nullptr;
  unsigned int profileBytes = 0;
};

// An APP1 marker holds EXIF when it starts so; XMP and others use the
// same marker with their own names.
constexpr uint8_t kExifName[6] = {'E', 'x', 'i', 'f', 0, 0};

// What the main image's directory of an EXIF block says about the picture.
struct ExifFacts {
  int orientation = 1;      // 1 when absent
  int32_t xResolution = 0;  // pixels per inch; 0 when it states none
  int32_t yResolution = 0;
};

struct ExifDataRelease {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The entry `tag` of the main image's directory when it has `format` and at
// least one value; else null.
ExifEntry* mainImageEntry(ExifData* data, ExifTag tag, ExifFormat format) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], tag);
  if (entry == nullptr || entry->format != format || entry->components < 1 ||
      entry->data == nullptr || entry->size < exif_format_get_size(format)) {
    return nullptr;
  }
  return entry;
}

// A resolution entry in pixels per inch, `perInch` units to the inch; 0
// when it is absent, has no value or rounds to none.
int32_t exifPixelsPerInch(ExifData* data, ExifTag tag, double perInch) {
  const ExifEntry* entry = mainImageEntry(data, tag, EXIF_FORMAT_RATIONAL);
  if (entry == nullptr) return 0;
  const ExifRational value =
      exif_get_rational(entry->data, exif_data_get_byte_order(data));
  if (value.denominator == 0) return 0;
  const double pixelsPerInch =
      std::round(perInch * value.numerator / value.denominator);
  if (!(pixelsPerInch >= 1 && pixelsPerInch <= INT32_MAX)) return 0;
  return static_cast<int32_t>(pixelsPerInch);
}

// Reads the APP1 block `bytes` ("Exif\0\0" and a TIFF structure). libexif
// sees only these bytes, at most a marker's 65533, which bounds what it can
// allocate; a damaged block gives what could be read of it.
ExifFacts readExif(const uint8_t* bytes, size_t size) {
  ExifFacts facts;
  if (bytes == nullptr) return facts;
  const std::unique_ptr<ExifData, ExifDataRelease> data(exif_data_new());
  if (!data) return facts;
  // Left set, loading would add the entries the standard calls mandatory,
  // among them a resolution of 72 per inch, as if the file stated them.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), bytes, static_cast<unsigned int>(size));
  const ExifByteOrder order = exif_data_get_byte_order(data.get());
  if (const ExifEntry* orientation =
          mainImageEntry(data.get(), EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT)) {
    const ExifShort value = exif_get_short(orientation->data, order);
    if (value >= 1 && value <= 8) facts.orientation = value;
  }
  // 2 inches, 3 centimetres; 1 (none) or no unit at all gives only the
  // aspect ratio.
  const ExifEntry* unit =
      mainImageEntry(data.get(), EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT);
  const ExifShort unitValue =
      unit != nullptr ? exif_get_short(unit->data, order) : 0;
  if (unitValue == 2 || unitValue == 3) {
    const double perInch = unitValue == 3 ? 2.54 : 1;
    facts.xResolution =
        exifPixelsPerInch(data.get(), EXIF_TAG_X_RESOLUTION, perInch);
    facts.yResolution =
        exifPixelsPerInch(data.get(), EXIF_TAG_Y_RESOLUTION, perInch);
  }
  return facts;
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

// Why a read failed or lost pixels, `failure` being the library's words.
// A file cut short is said as such, whatever the library made of the end
// marker it put in place of the missing data; `inHeader` when it was still
// reading the markers before the image data.
std::string jpegReadProblem(const JpegErrors& errors, const char* failure,
                            uint64_t fileBytes, bool inHeader) {
  if (!errors.endedEarly) return std::string("corrupt JPEG: ") + failure;
  const char* place = ", in its image data";
  if (inHeader) {
    place = ", before its image data";
  } else if (errors.betweenScans) {
    place = ", after a complete scan";
  }
  return endsAfterText(fileBytes) + place;
}

// What the markers say of a file's entropy-coded data, found by walking
// its segments from SOI: only the scans' data counts, not the comments,
// APPn blocks or tables around it, which may be any size.
struct ScanData {
  uint64_t bytes = 0;       // entropy-coded bytes, restart markers included
  bool arithmetic = false;  // SOF9 to SOF15: arithmetic coding
  bool ended = false;       // the walk reached EOI
};

ScanData walkScans(FILE* file) {
  ScanData scans;
  const off_t start = ftello(file);
  rewind(file);
  uint8_t buffer[64 * 1024];
  size_t filled = 0;
  size_t at = 0;
  // The next byte, or -1 at the end of the file.
  const auto next = [&]() -> int {
    if (at == filled) {
      filled = fread(buffer, 1, sizeof buffer, file);
      at = 0;
      if (filled == 0) return -1;
    }
    return buffer[at++];
  };
  const auto skip = [&](uint64_t count) {
    for (; count > 0; --count) {
      if (next() < 0) return false;
    }
    return true;
  };
  if (next() != 0xFF || next() != 0xD8) {
    fseeko(file, start, SEEK_SET);
    return scans;
  }
  bool inScan = false;
  for (;;) {
    int byte = next();
    if (byte < 0) break;
    if (inScan && byte != 0xFF) {
      ++scans.bytes;
      continue;
    }
    if (byte != 0xFF) continue;  // stray bytes between segments
    int marker = next();
    while (marker == 0xFF) marker = next();  // fill bytes
    if (marker < 0) break;
    if (inScan && (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))) {
      scans.bytes += 2;  // a stuffed 0xFF, or a restart marker
      continue;
    }
    inScan = false;
    if (marker == 0xD9) {
      scans.ended = true;
      break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    const int high = next();
    const int low = next();
    if (high < 0 || low < 0) break;
    const int length = high << 8 | low;
    if (length < 2) break;
    if ((marker >= 0xC9 && marker <= 0xCB) ||
        (marker >= 0xCD && marker <= 0xCF)) {
      scans.arithmetic = true;
    }
    if (!skip(static_cast<uint64_t>(length) - 2)) break;
    inScan = marker == 0xDA;  // SOS: its data follows its header
  }
  fseeko(file, start, SEEK_SET);
  return scans;
}

// Huffman-coded scans spend at least one bit on every block of the first
// scan that holds a component's DC values (its shortest code is one bit),
// so a component of full resolution has at most 8 blocks of 8 x 8 pixels
// for each byte of scan data. Arithmetic coding has no such floor and is
// held to plausibleDecodedBytes' ratio of its scan data.
uint64_t codablePixels(const ScanData& scans) {
  if (scans.arithmetic) return (scans.bytes + 1) * 65536;
  return (scans.bytes + 1) * 8 * 64;
}

// What libjpeg holds for the whole decompression: a progressive (or
// multi-scan) image keeps every coefficient of every component, 128 bytes
// a block, as libjpeg rounds the blocks up to whole sampling units; then
// rows for the sampling, the colour conversion and the output, a few
// dozen a component, and the tables and state, under a MiB.
uint64_t jpegDecoderBytes(const jpeg_decompress_struct* info) {
  uint64_t bytes = uint64_t{1} << 20;
  // A scan that holds fewer components than the frame (non-interleaved)
  // makes a sequential image buffer all of them too.
  const bool wholeImage = info->progressive_mode ||
                          info->comps_in_scan < info->num_components;
  for (int index = 0; index < info->num_components; ++index) {
    const jpeg_component_info& component = info->comp_info[index];
    const auto round = [](uint64_t value, uint64_t unit) {
      return (value + unit - 1) / unit * unit;
    };
    const uint64_t across =
        round(component.width_in_blocks,
              static_cast<uint64_t>(std::max(component.h_samp_factor, 1)));
    const uint64_t down =
        round(component.height_in_blocks,
              static_cast<uint64_t>(std::max(component.v_samp_factor, 1)));
    if (wholeImage) bytes += across * down * 128;
    bytes += across * 8 * 64;
  }
  return bytes;
}

bool readJpegHeader(jpeg_decompress_struct* info, JpegErrors* errors,
                    FILE* file, JpegLayout* layout) {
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
  for (jpeg_saved_marker_ptr marker = info->marker_list;
       marker != nullptr && layout->exif == nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 &&
        marker->data_length >= sizeof kExifName &&
        memcmp(marker->data, kExifName, sizeof kExifName) == 0) {
      layout->exif = marker->data;
      layout->exifBytes = marker->data_length;
    }
  }
  info->out_color_space = layout->cmyk   ? JCS_CMYK
                          : layout->gray ? JCS_GRAYSCALE
                                         : JCS_EXT_BGR;
  return true;
}

// Where the decoded rows go: straight into the bitmap, or (CMYK) through a
// row of samples that becomes ink amounts and then, unless they are kept,
// B, G, R, 255 pixels.
struct RowTarget {
  uint8_t* inkRow;  // 4 bytes a pixel, or null when rows go straight in
  bool invert;      // Adobe's CMYK: 255 - sample is the ink
  bool keepInks;
  const clr::Settings* settings;
  const RowProgress* progress;
};

bool startJpegRows(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(info);
  return true;
}

// The next scanline into `out`, as the target's bitmap lays it out.
bool readJpegRow(jpeg_decompress_struct* info, JpegErrors* errors,
                 const RowTarget* target, uint8_t* out) {
  if (setjmp(errors->jump)) return false;
  const size_t width = info->output_width;
  const auto row = static_cast<int32_t>(info->output_scanline);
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
  const auto height = static_cast<int32_t>(info->output_height);
  if (*target->progress && (row % 64 == 63 || row + 1 == height)) {
    (*target->progress)(row + 1, height);
  }
  return true;
}

bool finishJpegRows(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_decompress(info);
  return true;
}

int32_t pixelsPerInch(uint8_t unit, uint16_t density) {
  if (density == 0) return 0;
  if (unit == 1) return density;
  if (unit == 2) return static_cast<int32_t>(density * 2.54 + 0.5);
  return 0;
}

// Luma samples across and down for each chroma sample.
void setSampling(jpeg_compress_struct* info, JpegSampling sampling,
                 int quality) {
  if (sampling == JpegSampling::kByQuality) {
    sampling = quality >= kFullChromaQuality ? JpegSampling::k444
                                             : JpegSampling::k420;
  }
  info->comp_info[0].h_samp_factor = sampling == JpegSampling::k444 ? 1 : 2;
  info->comp_info[0].v_samp_factor = sampling == JpegSampling::k420 ? 2 : 1;
}

// The header, the density and the profile, up to the first scanline.
// Returns false after a libjpeg error.
bool startJpegImage(jpeg_compress_struct* info, JpegErrors* errors, FILE* file,
                    const Picture* picture, bool gray, int quality,
                    JpegSampling sampling) {
  if (setjmp(errors->jump)) return false;
  const FltBitmap& shape = *picture->bitmap;
  const bool inks = picture->inks;
  jpeg_stdio_dest(info, file);
  info->image_width = static_cast<JDIMENSION>(shape.width);
  info->image_height = static_cast<JDIMENSION>(shape.height);
  info->input_components = gray ? 1 : inks ? 4 : 3;
  info->in_color_space = gray ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_RGB;
  // For CMYK the defaults store the four channels as they come, each at
  // full resolution, and write the APP14 marker that says they are
  // inverted.
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  if (!gray && !inks) setSampling(info, sampling, quality);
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
  return true;
}

// One scanline as the file stores it: gray levels, red, green, blue, or
// inverted inks. Returns false after a libjpeg error.
bool writeJpegRow(jpeg_compress_struct* info, JpegErrors* errors,
                  const FltBitmap* shape, bool gray, bool inks,
                  const uint8_t* pixels, uint8_t* line) {
  if (setjmp(errors->jump)) return false;
  if (inks) {
    const size_t inkBytes = 4 * static_cast<size_t>(shape->width);
    for (size_t at = 0; at < inkBytes; ++at) {
      line[at] = static_cast<uint8_t>(255 - pixels[at]);
    }
  } else if (!gray) {
    rowToRgb(*shape, pixels, line);
  } else {
    memcpy(line, pixels, static_cast<size_t>(shape->width));
  }
  JSAMPROW rowPointer = line;
  jpeg_write_scanlines(info, &rowPointer, 1);
  return true;
}

bool finishJpegImage(jpeg_compress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_compress(info);
  return true;
}

// Scanlines go to libjpeg as they come; it holds the rows of an MCU row
// itself.
class JpegWriter : public RowSink {
 public:
  JpegWriter(const Picture& picture, const std::string& path, int quality,
             bool replace, JpegSampling sampling)
      : shape_(shapeOf(*picture.bitmap)),
        inks_(picture.inks),
        gray_(!picture.inks && isGrayBitmap(shape_)),
        path_(path),
        replace_(replace),
        output_(path),
        line_(4 * static_cast<size_t>(shape_.width)) {
    initErrors(&errors_, reinterpret_cast<j_common_ptr>(&compressor_.info));
    jpeg_create_compress(&compressor_.info);
    compressor_.created = true;
    Picture header;
    header.bitmap = emptyBitmap();
    *header.bitmap = shape_;
    header.inks = inks_;
    header.xResolution = picture.xResolution;
    header.yResolution = picture.yResolution;
    header.profile = picture.profile;
    if (!startJpegImage(&compressor_.info, &errors_, output_.stream(), &header,
                        gray_, quality, sampling)) {
      throw failure();
    }
  }

  void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                 size_t stride) override {
    if (first != nextRow_ || count < 0 || count > shape_.height - first) {
      throw FileError(path_, "rows out of order for the JPEG writer");
    }
    for (int32_t row = 0; row < count; ++row) {
      if (!writeJpegRow(&compressor_.info, &errors_, &shape_, gray_, inks_,
                        pixels + static_cast<size_t>(row) * stride,
                        line_.data())) {
        throw failure();
      }
      ++nextRow_;
    }
  }

  void finish() override {
    if (nextRow_ != shape_.height) {
      throw FileError(path_, "the JPEG writer lacks rows from " +
                                 std::to_string(nextRow_));
    }
    if (!finishJpegImage(&compressor_.info, &errors_)) throw failure();
    output_.commit(replace_);
  }

  int32_t bandRows() const override { return 1; }

 private:
  FileError failure() const {
    return FileError(path_,
                     std::string("cannot write the JPEG: ") + errors_.message);
  }

  const FltBitmap shape_;
  const bool inks_;
  const bool gray_;
  const std::string path_;
  const bool replace_;
  OutputFile output_;
  JpegErrors errors_;
  Compressor compressor_;
  std::vector<uint8_t> line_;
  int32_t nextRow_ = 0;
};

}  // namespace

namespace {

// A JPEG opened for its scanlines: the header read and checked, libjpeg's
// memory counted; the rows are decoded one at a time as they are asked for.
class JpegRows : public RowSource {
 public:
  // With `onlyInRows`, a file whose decoder would hold the whole image
  // is left there, before its memory is asked for: holdsWholeImage().
  JpegRows(const std::string& path, const JpegReadOptions& options,
           bool onlyInRows)
      : path_(path), options_(options), file_(openForReading(path)) {

  struct stat status;
  const bool measured = fstat(fileno(file_.get()), &status) == 0;
  fileBytes_ = measured ? status.st_size : 0;
  if (measured && fileBytes_ == 0) throw FileError(path, kEmptyFile);

  initErrors(&errors_, reinterpret_cast<j_common_ptr>(&decompressor_.info));
  jpeg_create_decompress(&decompressor_.info);
  decompressor_.created = true;
  progress_.progress_monitor = onJpegProgress;
  decompressor_.info.progress = &progress_;

  // A header may claim 65500 x 65500 pixels in a few hundred bytes, and
  // comments or APPn blocks can pad the file to any size: only the scans'
  // data bounds the image.
  const ScanData scans = walkScans(file_.get());
  // libjpeg's memory before the decompression: the markers it saves
  // (EXIF, ICC profile), each at most 64 KiB, and its tables; held to the
  // file's size and a MiB until the image's own need is known.
  decompressor_.info.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(
      fileBytes_ + (uint64_t{1} << 20), static_cast<uint64_t>(LONG_MAX)));
  const bool headerRead =
      readJpegHeader(&decompressor_.info, &errors_, file_.get(), &layout_);
  if (layout_.profile != nullptr) {
    header_.profile.icc.assign(layout_.profile,
                               layout_.profile + layout_.profileBytes);
    free(layout_.profile);
  }
  if (!headerRead) {
    throw FileError(path,
                    jpegReadProblem(errors_, errors_.message, fileBytes_, true));
  }
  const uint64_t claimed = uint64_t{layout_.width} * layout_.height;
  const uint64_t most = codablePixels(scans);
  // Images of up to 64 MiB are never questioned (see plausibleDecodedBytes).
  const uint64_t unquestioned =
      kUnquestionedDecodedBytes /
      static_cast<uint64_t>(std::max(layout_.components, 1));
  if (claimed > std::max(most, unquestioned)) {
    if (!scans.ended) {
      throw FileError(path, endsAfterText(fileBytes_) + ", in its image data");
    }
    throw FileError(
        path, "corrupt JPEG: it claims " +
                  imageSizeText(layout_.width, layout_.height) +
                  " pixels but holds " + std::to_string(fileBytes_) +
                  " bytes, " + groupedNumber(scans.bytes) +
                  " of them image data, which code at most " +
                  groupedNumber(most) + " pixels" +
                  (scans.arithmetic ? "" : " (a bit a block of 8 x 8)"));

  }
  if (layout_.width == 0 || layout_.height == 0 || layout_.width > INT32_MAX ||
      layout_.height > INT32_MAX) {
    throw FileError(path, "unsupported JPEG size (" +
                              imageSizeText(layout_.width, layout_.height) + ")");
  }
  if (onlyInRows && holdsWholeImage()) return;
  // What libjpeg holds from here on is counted, and is all it may take: a
  // progressive image's coefficients can pass its bitmap's size.
  const uint64_t decoderBytes = jpegDecoderBytes(&decompressor_.info);
  std::string refusal;
  if (!reservePixelMemory(decoderBytes, &refusal)) {
    throw FileError(path,
                    "image too large for memory: the JPEG decoder " + refusal);
  }
  decompressor_.info.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(
      decoderBytes + fileBytes_ + (uint64_t{1} << 20),
      static_cast<uint64_t>(LONG_MAX)));
  exif_ = readExif(layout_.exif, layout_.exifBytes);

  header_.inks = layout_.cmyk && options.keepCmyk;
  header_.fromCmyk = layout_.cmyk && !header_.inks;
  engine_ = options.rgbSettings;
  if (header_.fromCmyk && options.cmykEngine) {
    engine_ = options.cmykEngine(header_.profile.icc);
    header_.conversion = engine_;
  }
    const auto width = static_cast<int32_t>(layout_.width);
    const auto height = static_cast<int32_t>(layout_.height);
    header_.bitmap = bitmapShape(width, height,
                                 layout_.cmyk   ? 32
                                 : layout_.gray ? 8
                                                : 24);
    inkRow_.resize(layout_.cmyk ? 4 * static_cast<size_t>(width) : 0);
    target_ = {layout_.cmyk ? inkRow_.data() : nullptr, layout_.adobeInverted,
               header_.inks, engine_.get(), &options_.progress};
    header_.xResolution = pixelsPerInch(layout_.densityUnit, layout_.xDensity);
    header_.yResolution = pixelsPerInch(layout_.densityUnit, layout_.yDensity);
    // Cameras write no JFIF header, and some editors one that gives only the
    // aspect ratio; their resolution is in EXIF. A JFIF density wins.
    if (header_.xResolution <= 0 || header_.yResolution <= 0) {
      header_.xResolution = exif_.xResolution;
      header_.yResolution = exif_.yResolution;
    }
  }

  // The picture without its pixels.
  Picture takeHeader() { return std::move(header_); }

  // The decoder holds every coefficient of the image: a progressive or
  // multi-scan file.
  bool holdsWholeImage() const {
    return decompressor_.info.progressive_mode ||
           decompressor_.info.comps_in_scan < decompressor_.info.num_components;
  }

  void readRow(uint8_t* into) override {
    if (!started_) {
      started_ = true;
      if (!startJpegRows(&decompressor_.info, &errors_)) throw problem();
    }
    if (!readJpegRow(&decompressor_.info, &errors_, &target_, into)) {
      throw problem();
    }
  }

  void finish() override {
    if (!finishJpegRows(&decompressor_.info, &errors_)) throw problem();
    if (errors_.damaged) {
      throw FileError(path_, jpegReadProblem(errors_, errors_.firstWarning,
                                             fileBytes_, false));
    }
    if (options_.notes) {
      if (errors_.firstWarning[0] != '\0') {
        options_.notes(path_, std::string("the decoder warns: ") +
                                  errors_.firstWarning);
      }
      if (exif_.orientation != 1) {
        options_.notes(path_, "EXIF orientation " +
                                  std::to_string(exif_.orientation) + " (" +
                                  orientationText(exif_.orientation) +
                                  ") not applied; the rows are kept as stored");
      }
    }
  }

 private:
  FileError problem() const {
    return FileError(path_, jpegReadProblem(errors_, errors_.message,
                                            fileBytes_, false));
  }

  const std::string path_;
  const JpegReadOptions options_;
  InputStream file_;
  uint64_t fileBytes_ = 0;
  JpegErrors errors_;
  Decompressor decompressor_;
  jpeg_progress_mgr progress_ = {};
  JpegLayout layout_;
  ExifFacts exif_;
  std::shared_ptr<const clr::Settings> engine_;
  Picture header_;
  std::vector<uint8_t> inkRow_;
  RowTarget target_ = {};
  bool started_ = false;
};

}  // namespace

OpenedPicture openJpegRows(const std::string& path,
                           const JpegReadOptions& options) {
  auto rows = std::make_unique<JpegRows>(path, options, true);
  OpenedPicture opened;
  if (rows->holdsWholeImage()) {
    opened.wholeBecause = "the JPEG is progressive";
    return opened;
  }
  opened.header = rows->takeHeader();
  opened.rows = std::move(rows);
  return opened;
}

Picture readJpeg(const std::string& path, const JpegReadOptions& options) {
  JpegRows rows(path, options, false);
  OpenedPicture opened;
  opened.header = rows.takeHeader();
  Picture picture = std::move(opened.header);
  const FltBitmap& shape = *picture.bitmap;
  Bitmap bitmap =
      createBitmap(shape.width, shape.height, shape.bitsPerPixel, path);
  for (int32_t row = 0; row < bitmap->height; ++row) {
    rows.readRow(imageRow(*bitmap, row));
  }
  rows.finish();
  picture.bitmap = std::move(bitmap);
  return picture;
}

std::unique_ptr<RowSink> openJpegWriter(const Picture& picture,
                                        const std::string& path, int quality,
                                        bool replace, JpegSampling sampling) {
  const FltBitmap& shape = *picture.bitmap;
  if (!shapeIsUsable(shape)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  if (picture.inks && shape.bitsPerPixel != 32) {
    throw FileError(path, "CMYK ink amounts need 32 bits a pixel");
  }
  static_assert(kLargestJpegSide == JPEG_MAX_DIMENSION,
                "the side convert checks before reading is libjpeg's");
  if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION) {
    throw FileError(path, "too large for JPEG (" +
                              imageSizeText(shape.width, shape.height) +
                              "; at most " +
                              std::to_string(JPEG_MAX_DIMENSION) + " a side)");
  }
  return std::make_unique<JpegWriter>(picture, path, quality, replace,
                                      sampling);
}

void writeJpeg(const Picture& picture, const std::string& path, int quality,
               bool replace, JpegSampling sampling) {
  const FltBitmap& bitmap = *picture.bitmap;
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  writeBitmapRows(bitmap,
                  *openJpegWriter(picture, path, quality, replace, sampling));
}

}  // namespace sct
