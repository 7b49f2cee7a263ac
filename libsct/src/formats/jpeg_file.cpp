#include "jpeg_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bitmap.h"
#include "byte_counts.h"
#include "errors.h"
#include "input_file.h"
#include "jpeg_entropy.h"
#include "memory_budget.h"
#include "output_file.h"
#include "parallel_deflate.h"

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

// What every compression of an image (its bands, and its header) is given:
// the settings of the whole file.
struct JpegSettings {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  bool gray = false;
  bool inks = false;
  int quality = kDefaultJpegQuality;
  JpegSampling sampling = JpegSampling::kByQuality;
  int32_t xResolution = 0;
  int32_t yResolution = 0;
};

// The compression of `height` rows with the file's settings, before
// jpeg_start_compress. For CMYK the defaults store the four channels as
// they come, each at full resolution, and write the APP14 marker that says
// they are inverted. Returns false after a libjpeg error.
bool setUpJpeg(jpeg_compress_struct* info, JpegErrors* errors,
               const JpegSettings& settings, JDIMENSION height) {
  if (setjmp(errors->jump)) return false;
  info->image_width = settings.width;
  info->image_height = height;
  info->input_components = settings.gray ? 1 : settings.inks ? 4 : 3;
  info->in_color_space = settings.gray   ? JCS_GRAYSCALE
                         : settings.inks ? JCS_CMYK
                                         : JCS_RGB;
  jpeg_set_defaults(info);
  jpeg_set_quality(info, settings.quality, TRUE);
  if (!settings.gray && !settings.inks) {
    setSampling(info, settings.sampling, settings.quality);
  }
  info->write_JFIF_header = TRUE;
  // The density field holds 16 bits; a resolution beyond it is left out
  // rather than written wrong.
  if (settings.xResolution > 0 && settings.yResolution > 0 &&
      settings.xResolution <= kMostJpegDensity &&
      settings.yResolution <= kMostJpegDensity) {
    info->density_unit = 1;
    info->X_density = static_cast<UINT16>(settings.xResolution);
    info->Y_density = static_cast<UINT16>(settings.yResolution);
  }
  return true;
}

bool createCompressor(Compressor* compressor, JpegErrors* errors) {
  initErrors(errors, reinterpret_cast<j_common_ptr>(&compressor->info));
  if (setjmp(errors->jump)) return false;
  jpeg_create_compress(&compressor->info);
  compressor->created = true;
  return true;
}

// libjpeg's output into a vector that grows as it fills.
struct VectorDestination {
  jpeg_destination_mgr manager;  // first, so that the library's pointer is ours
  std::vector<uint8_t>* bytes;
};

// Grows the vector to `size`; false when there is no memory for it.
bool growTo(std::vector<uint8_t>* bytes, size_t size) {
  try {
    bytes->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void startVector(j_compress_ptr info) {
  auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
  std::vector<uint8_t>* bytes = destination->bytes;
  if (!growTo(bytes, std::max<size_t>(bytes->capacity(), 64 * 1024))) {
    ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  }
  destination->manager.next_output_byte = bytes->data();
  destination->manager.free_in_buffer = bytes->size();
}

boolean growVector(j_compress_ptr info) {
  auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
  std::vector<uint8_t>* bytes = destination->bytes;
  const size_t full = bytes->size();
  if (!growTo(bytes, 2 * full)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 1);
  destination->manager.next_output_byte = bytes->data() + full;
  destination->manager.free_in_buffer = bytes->size() - full;
  return TRUE;
}

void endVector(j_compress_ptr info) {
  auto* destination = reinterpret_cast<VectorDestination*>(info->dest);
  destination->bytes->resize(destination->bytes->size() -
                             destination->manager.free_in_buffer);
}

void setVectorDestination(jpeg_compress_struct* info,
                          VectorDestination* destination,
                          std::vector<uint8_t>* bytes) {
  destination->manager.init_destination = startVector;
  destination->manager.empty_output_buffer = growVector;
  destination->manager.term_destination = endVector;
  destination->bytes = bytes;
  info->dest = &destination->manager;
}

// One scanline as the file stores it: gray levels, red, green, blue, or
// inverted inks.
void fileRow(const FltBitmap& shape, bool gray, bool inks,
             const uint8_t* pixels, uint8_t* line) {
  if (inks) {
    const size_t inkBytes = 4 * static_cast<size_t>(shape.width);
    for (size_t at = 0; at < inkBytes; ++at) {
      line[at] = static_cast<uint8_t>(255 - pixels[at]);
    }
  } else if (!gray) {
    rowToRgb(shape, pixels, line);
  } else {
    memcpy(line, pixels, static_cast<size_t>(shape.width));
  }
}

// A band's rows, for the C-style step that cannot hold a std::function of
// its own across its setjmp.
struct BandRows {
  const FltBitmap* shape;
  bool gray;
  bool inks;
  const std::function<const uint8_t*(int32_t)>* rowAt;  // rows of the band
  uint8_t* line;
};

// `rows` rows compressed as a JPEG of their own, with the standard Huffman
// tables, into `destination`. Returns false after a libjpeg error.
bool compressRows(jpeg_compress_struct* info, JpegErrors* errors,
                  const BandRows* rows, JDIMENSION count) {
  if (setjmp(errors->jump)) return false;
  // Only the scan's data is kept: the band's own markers are left out.
  info->write_JFIF_header = FALSE;
  info->write_Adobe_marker = FALSE;
  jpeg_start_compress(info, TRUE);
  for (JDIMENSION row = 0; row < count; ++row) {
    fileRow(*rows->shape, rows->gray, rows->inks,
            (*rows->rowAt)(static_cast<int32_t>(row)), rows->line);
    JSAMPROW rowPointer = rows->line;
    jpeg_write_scanlines(info, &rowPointer, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

// The header of the whole image as libjpeg writes it, with `tables` in its
// DHT markers and restarts every `restartMcus` MCUs (none when 0): the
// compression is started, its profile written and one scanline given,
// which makes libjpeg write the frame and scan headers; what it goes on to
// write is cut off after the SOS marker.
bool writeJpegHeader(jpeg_compress_struct* info, JpegErrors* errors,
                     const HuffmanTables* tables, unsigned restartMcus,
                     const std::vector<uint8_t>* profile, uint8_t* line) {
  if (setjmp(errors->jump)) return false;
  for (int slot = 0; slot < kHuffmanSlots; ++slot) {
    JHUFF_TBL** pointers[2] = {&info->dc_huff_tbl_ptrs[slot],
                               &info->ac_huff_tbl_ptrs[slot]};
    const HuffmanTable* made[2] = {&tables->dc[slot], &tables->ac[slot]};
    for (int kind = 0; kind < 2; ++kind) {
      if (*pointers[kind] == nullptr) {
        *pointers[kind] =
            jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(info));
      }
      JHUFF_TBL* table = *pointers[kind];
      table->bits[0] = 0;
      memcpy(table->bits + 1, made[kind]->counts, 16);
      memset(table->huffval, 0, sizeof table->huffval);
      memcpy(table->huffval, made[kind]->symbols.data(),
             std::min(made[kind]->symbols.size(), sizeof table->huffval));
      table->sent_table = FALSE;
    }
  }
  info->optimize_coding = FALSE;
  info->restart_interval = restartMcus;
  jpeg_start_compress(info, TRUE);
  if (!profile->empty()) {
    jpeg_write_icc_profile(info, profile->data(),
                           static_cast<unsigned int>(profile->size()));
  }
  memset(line, 0,
         static_cast<size_t>(info->image_width) *
             static_cast<size_t>(info->input_components));
  JSAMPROW rowPointer = line;
  jpeg_write_scanlines(info, &rowPointer, 1);
  return true;
}

// Where the markers of a JPEG from SOI end and its first scan's data
// starts: just past the SOS marker. 0 when the bytes are no such JPEG.
size_t scanDataStart(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 0;
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return 0;
    const int marker = bytes[at + 1];
    const size_t length =
        static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    if (length < 2 || at + 2 + length > bytes.size()) return 0;
    at += 2 + length;
    if (marker == 0xDA) return at;
  }
  return 0;
}

// The Huffman tables of a set-up compression.
HuffmanTables tablesOf(const jpeg_compress_struct& info) {
  HuffmanTables tables;
  for (int slot = 0; slot < kHuffmanSlots; ++slot) {
    const JHUFF_TBL* from[2] = {info.dc_huff_tbl_ptrs[slot],
                                info.ac_huff_tbl_ptrs[slot]};
    HuffmanTable* to[2] = {&tables.dc[slot], &tables.ac[slot]};
    for (int kind = 0; kind < 2; ++kind) {
      if (from[kind] == nullptr) continue;
      size_t symbols = 0;
      for (int length = 1; length <= 16; ++length) {
        to[kind]->counts[length - 1] = from[kind]->bits[length];
        symbols += from[kind]->bits[length];
      }
      symbols = std::min<size_t>(symbols, 256);
      to[kind]->symbols.assign(from[kind]->huffval,
                               from[kind]->huffval + symbols);
    }
  }
  return tables;
}

// The bytes of the bands once they are compressed, until the file is
// written: in memory up to a cap, beyond it in an unlinked file beside the
// output, so that an image of any size holds a bounded amount.
class HeldBands {
 public:
  // Band data held in memory, at most: no more than the image's samples,
  // which the data of all but noise at the highest qualities stays below.
  static uint64_t memoryBytes(uint64_t samples) {
    return std::min<uint64_t>(samples, 16 << 20);
  }

  HeldBands(std::string folder, size_t bands, uint64_t memoryBytes)
      : folder_(std::move(folder)), bands_(bands), memoryBytes_(memoryBytes) {}

  // Every band to the file, before the first is kept.
  void holdNoneInMemory() { memoryBytes_ = 0; }
  HeldBands(const HeldBands&) = delete;
  HeldBands& operator=(const HeldBands&) = delete;
  ~HeldBands() {
    if (file_ >= 0) close(file_);
  }

  // Band `band`'s bytes; the bands come in order. Throws FileError naming
  // `path` when the spill file cannot take them.
  void keep(size_t band, std::vector<uint8_t>& bytes, const std::string& path) {
    Band& kept = bands_[band];
    kept.size = bytes.size();
    if (inMemory_ + bytes.size() <= memoryBytes_) {
      inMemory_ += bytes.size();
      kept.bytes = std::move(bytes);
      return;
    }
    if (file_ < 0) openFile(path);
    kept.inFile = true;
    kept.offset = fileBytes_;
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t wrote =
          pwrite(file_, bytes.data() + written, bytes.size() - written,
                 static_cast<off_t>(fileBytes_ + written));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        throw FileError(path, std::string("cannot hold the JPEG's bands in ") +
                                  folder_ + ": " + strerror(errno));
      }
      written += static_cast<size_t>(wrote);
    }
    fileBytes_ += bytes.size();
  }

  // Band `band`'s bytes, from memory or read back into `buffer`; on any
  // thread.
  const std::vector<uint8_t>& get(size_t band, std::vector<uint8_t>& buffer,
                                  const std::string& path) const {
    const Band& kept = bands_[band];
    if (!kept.inFile) return kept.bytes;
    buffer.resize(kept.size);
    size_t read = 0;
    while (read < kept.size) {
      const ssize_t got = pread(file_, buffer.data() + read, kept.size - read,
                                static_cast<off_t>(kept.offset + read));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        throw FileError(path,
                        std::string("cannot read back the JPEG's "
                                    "bands held in ") +
                            folder_ + ": " +
                            (got == 0 ? "it ends early" : strerror(errno)));
      }
      read += static_cast<size_t>(got);
    }
    return buffer;
  }

 private:
  struct Band {
    std::vector<uint8_t> bytes;
    bool inFile = false;
    uint64_t offset = 0;
    size_t size = 0;
  };

  // A file without a name, which nothing can leave behind whatever happens
  // to the process; where the file system makes none such, one whose name
  // goes at once.
  void openFile(const std::string& path) {
    file_ = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ >= 0) return;
    std::string name = folder_ + "/.sct-jpeg-bands-XXXXXX";
    file_ = mkostemp(&name[0], O_CLOEXEC);
    if (file_ < 0) {
      throw FileError(path, std::string("cannot hold the JPEG's bands in ") +
                                folder_ + ": " + strerror(errno));
    }
    unlink(name.c_str());
  }

  const std::string folder_;
  std::vector<Band> bands_;
  uint64_t memoryBytes_;
  uint64_t inMemory_ = 0;
  int file_ = -1;
  uint64_t fileBytes_ = 0;
};

// The folder of `path`, for files made beside it.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Rows are cut into bands of whole MCU rows, each compressed on its own by
// libjpeg with the standard Huffman tables, on as many threads as asked:
// DCT, downsampling (without smoothing) and quantisation work block by
// block, and the bottom edge is padded only in the last band, so a band's
// blocks are the whole image's. Each band's DC prediction starts from 0, as
// after a restart marker, and a band is a restart interval of the file.
// The bands' symbols are counted as they are made; at the end the file
// gets the Huffman tables made for the whole image's counts (what libjpeg's
// optimising pass gives, which needs the whole image's coefficients in
// memory), and each band's data is coded again with them. The band height
// depends on the image's shape alone, so the bytes are the same on any
// number of threads.
class JpegWriter : public RowSink {
 public:
  JpegWriter(const Picture& picture, const std::string& path, int quality,
             bool replace, JpegSampling sampling, unsigned threads)
      : shape_(shapeOf(*picture.bitmap)),
        inks_(picture.inks),
        gray_(!picture.inks && isGrayBitmap(shape_)),
        path_(path),
        replace_(replace),
        threads_(std::max(1u, threads)),
        profile_(picture.profile.icc),
        rowBytes_(static_cast<size_t>(shape_.width) *
                  static_cast<size_t>(shape_.bitsPerPixel / 8)),
        output_(path) {
    settings_.width = static_cast<JDIMENSION>(shape_.width);
    settings_.height = static_cast<JDIMENSION>(shape_.height);
    settings_.gray = gray_;
    settings_.inks = inks_;
    settings_.quality = quality;
    settings_.sampling = sampling;
    settings_.xResolution = picture.xResolution;
    settings_.yResolution = picture.yResolution;
    // The scan's layout and the standard tables, as libjpeg sets them up.
    Compressor compressor;
    JpegErrors errors;
    if (!createCompressor(&compressor, &errors) ||
        !setUpJpeg(&compressor.info, &errors, settings_, settings_.height)) {
      throw FileError(path_,
                      std::string("cannot write the JPEG: ") + errors.message);
    }
    const jpeg_compress_struct& info = compressor.info;
    int widest = 1;
    int tallest = 1;
    for (int index = 0; index < info.num_components; ++index) {
      widest = std::max(widest, info.comp_info[index].h_samp_factor);
      tallest = std::max(tallest, info.comp_info[index].v_samp_factor);
    }
    for (int index = 0; index < info.num_components; ++index) {
      const jpeg_component_info& component = info.comp_info[index];
      ScanLayout::Component scanned;
      // A scan of one component has one block an MCU, whatever its
      // sampling.
      if (info.num_components > 1) {
        scanned.blocksAcross = component.h_samp_factor;
        scanned.blocksDown = component.v_samp_factor;
      }
      if (component.dc_tbl_no < 0 || component.dc_tbl_no >= kHuffmanSlots ||
          component.ac_tbl_no < 0 || component.ac_tbl_no >= kHuffmanSlots) {
        throw FileError(path_, "cannot write the JPEG: libjpeg set up a "
                               "Huffman table beyond the second");
      }
      scanned.dcSlot = component.dc_tbl_no;
      scanned.acSlot = component.ac_tbl_no;
      layout_.components.push_back(scanned);
    }
    if (info.num_components == 1) widest = tallest = 1;
    mcuRows_ = 8 * tallest;
    mcusAcross_ = (static_cast<uint64_t>(shape_.width) + 8 * widest - 1) /
                  (8 * static_cast<uint64_t>(widest));
    standard_ = tablesOf(info);
    bandRows_ = bandHeight();
    bands_ = (static_cast<size_t>(shape_.height) + bandRows_ - 1) /
             static_cast<size_t>(bandRows_);
    // A thread wakes for each band it takes: with less than a few bands a
    // thread the waking costs more than the thread gives.
    threads_ = static_cast<unsigned>(
        std::min<size_t>(threads_, std::max<size_t>(1, bands_ / 4)));
    held_ = std::make_unique<HeldBands>(folderOf(output_.path()), bands_,
                                        HeldBands::memoryBytes(samples()));
  }

  void writeBitmap(const FltBitmap& bitmap) override {
    if (nextRow_ != 0) {
      throw FileError(path_, "rows out of order for the JPEG writer");
    }
    reserveMemory(false);
    nextRow_ = shape_.height;
    const std::function<const uint8_t*(int32_t)> rowAt =
        [&bitmap](int32_t row) -> const uint8_t* {
      return imageRow(bitmap, row);
    };
    makeInOrder(
        bands_, threads_,
        [&](size_t band, std::vector<uint8_t>& out) {
          makeBand(band, rowAt, out);
        },
        [&](size_t band, std::vector<uint8_t>& out) { keepBand(band, out); });
  }

  void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                 size_t stride) override {
    if (first != nextRow_ || count < 0 || count > shape_.height - first) {
      throw FileError(path_, "rows out of order for the JPEG writer");
    }
    if (!pieces_ && count > 0) startPieces();
    for (int32_t row = 0; row < count; ++row) {
      pieces_->push(pixels + static_cast<size_t>(row) * stride);
      ++nextRow_;
    }
  }

  void finish() override {
    if (pieces_) pieces_->finish();
    if (nextRow_ != shape_.height || keptBands_ != bands_) {
      throw FileError(path_, "the JPEG writer lacks rows from " +
                                 std::to_string(nextRow_));
    }
    HuffmanTables optimal = standard_;
    for (int slot = 0; slot < kHuffmanSlots; ++slot) {
      if (usesSlot(slot, false))
        optimal.dc[slot] = optimalTable(counts_.dc[slot]);
      if (usesSlot(slot, true))
        optimal.ac[slot] = optimalTable(counts_.ac[slot]);
    }
    writeHeader(optimal);
    FILE* file = output_.stream();
    makeInOrder(
        bands_, threads_,
        [&](size_t band, std::vector<uint8_t>& out) {
          std::vector<uint8_t> buffer;
          const std::vector<uint8_t>& data = held_->get(band, buffer, path_);
          out.reserve(data.size() + 2);
          if (!recodeScan(data.data(), data.size(), layout_, bandMcus(band),
                          standard_, optimal, out)) {
            throw unreadableBand(band);
          }
          // Restart markers count from 0 to 7 and round again.
          if (band + 1 < bands_) {
            out.push_back(0xFF);
            out.push_back(static_cast<uint8_t>(0xD0 + band % 8));
          }
        },
        [&](size_t band, std::vector<uint8_t>& out) {
          if (fwrite(out.data(), 1, out.size(), file) != out.size()) {
            throw inRows(writeFailure(), firstRow(band), endRow(band),
                         shape_.height);
          }
        });
    static const uint8_t kEnd[2] = {0xFF, 0xD9};
    if (fwrite(kEnd, 1, sizeof kEnd, file) != sizeof kEnd) {
      throw writeFailure();
    }
    output_.commit(replace_);
  }

  int32_t bandRows() const override {
    return static_cast<int32_t>(
        StreamedPieces::ringRows(shape_.height, bandRows_, 0, threads_));
  }

 private:
  // Rows of a band: whole MCU rows, about a quarter of a million pixels (an
  // image of under 8 million in some 32 bands, but none under 32 K pixels),
  // and no more MCUs than a restart interval can count. Smaller bands cost
  // a restart marker and libjpeg's set-up each; larger ones, rows held.
  int32_t bandHeight() const {
    const uint64_t pixels = static_cast<uint64_t>(shape_.width) *
                            static_cast<uint64_t>(shape_.height);
    const uint64_t wanted =
        std::min<uint64_t>(std::max<uint64_t>(pixels / 32, 1 << 15), 1 << 18);
    const uint64_t mcuRowPixels =
        static_cast<uint64_t>(shape_.width) * static_cast<uint64_t>(mcuRows_);
    const uint64_t mostMcuRows = std::max<uint64_t>(65535 / mcusAcross_, 1);
    const uint64_t mcuRows =
        std::min(std::max<uint64_t>(wanted / mcuRowPixels, 1), mostMcuRows);
    const uint64_t rows = mcuRows * static_cast<uint64_t>(mcuRows_);
    return static_cast<int32_t>(
        std::min<uint64_t>(rows, static_cast<uint64_t>(shape_.height)));
  }

  // The image's samples, as the file stores them.
  uint64_t samples() const {
    return static_cast<uint64_t>(shape_.width) *
           static_cast<uint64_t>(shape_.height) *
           (gray_   ? 1
            : inks_ ? 4
                    : 3);
  }

  int32_t firstRow(size_t band) const {
    return static_cast<int32_t>(band) * bandRows_;
  }
  int32_t endRow(size_t band) const {
    return std::min(firstRow(band) + bandRows_, shape_.height);
  }
  uint64_t bandMcus(size_t band) const {
    const int32_t rows = endRow(band) - firstRow(band);
    return mcusAcross_ *
           static_cast<uint64_t>((rows + mcuRows_ - 1) / mcuRows_);
  }

  bool usesSlot(int slot, bool ac) const {
    for (const ScanLayout::Component& component : layout_.components) {
      if ((ac ? component.acSlot : component.dcSlot) == slot) return true;
    }
    return false;
  }

  // What the writer holds, counted by the conversion's memory budget: the
  // ring of rows (when `withRing`), the bands' data kept until the end, and
  // what each thread compresses a band with (its rows as the file stores
  // them, its data, libjpeg's buffers of an MCU row). Under a limit too
  // tight for that, the bands' data goes to the file and fewer threads
  // hold fewer rows; the file is the same.
  void reserveMemory(bool withRing) {
    const uint64_t bandBytes = static_cast<uint64_t>(bandRows_) *
                               static_cast<uint64_t>(shape_.width) * 4;
    const auto need = [&](unsigned threads, uint64_t held) {
      const uint64_t ring =
          withRing ? uint64_t{StreamedPieces::ringRows(shape_.height,
                                                       bandRows_, 0, threads)} *
                         rowBytes_
                   : 0;
      return ring + held + uint64_t{threads} * bandBytes;
    };
    if (reservePixelMemory(need(threads_, HeldBands::memoryBytes(samples())))) {
      return;
    }
    held_->holdNoneInMemory();
    for (; threads_ > 1; threads_ /= 2) {
      if (reservePixelMemory(need(threads_, 0))) return;
    }
    // One thread, or the refusal.
    reserveRowMemory(need(1, 0), static_cast<uint64_t>(shape_.width),
                     static_cast<uint64_t>(shape_.height), path_);
  }

  void startPieces() {
    reserveMemory(true);
    pieces_ = std::make_unique<StreamedPieces>(
        shape_.height, bandRows_, 0, rowBytes_, threads_,
        [this](size_t band, const StreamedPieces::RowAt& stored,
               std::vector<uint8_t>& out) {
          const std::function<const uint8_t*(int32_t)> rowAt = stored;
          makeBand(band, rowAt, out);
        },
        [this](size_t band, std::vector<uint8_t>& out) {
          keepBand(band, out);
        });
  }

  // Band `band` compressed into `out` (its scan's data only) and its
  // symbols counted; on a worker thread. `rowAt` gives the image's rows.
  void makeBand(size_t band,
                const std::function<const uint8_t*(int32_t)>& rowAt,
                std::vector<uint8_t>& out) {
    const int32_t first = firstRow(band);
    const int32_t rows = endRow(band) - first;
    const std::function<const uint8_t*(int32_t)> bandRowAt =
        [&rowAt, first](int32_t row) { return rowAt(first + row); };
    std::vector<uint8_t> line(4 * static_cast<size_t>(shape_.width));
    const BandRows given = {&shape_, gray_, inks_, &bandRowAt, line.data()};
    Compressor compressor;
    JpegErrors errors;
    VectorDestination destination;
    out.clear();
    if (!createCompressor(&compressor, &errors) ||
        !setUpJpeg(&compressor.info, &errors, settings_,
                   static_cast<JDIMENSION>(rows))) {
      throw inRows(compressFailure(errors), first, first + rows, shape_.height);
    }
    setVectorDestination(&compressor.info, &destination, &out);
    if (!compressRows(&compressor.info, &errors, &given,
                      static_cast<JDIMENSION>(rows))) {
      throw inRows(compressFailure(errors), first, first + rows, shape_.height);
    }
    const size_t start = scanDataStart(out);
    if (start == 0 || out.size() < start + 2) throw unreadableBand(band);
    // The data without the markers before it and the EOI after.
    out.pop_back();
    out.pop_back();
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
    auto counts = std::make_unique<SymbolCounts>();
    if (!countSymbols(out.data(), out.size(), layout_, bandMcus(band),
                      standard_, counts.get())) {
      throw unreadableBand(band);
    }
    // Sums do not depend on the order the bands add theirs in.
    std::lock_guard<std::mutex> lock(countsMutex_);
    counts_ += *counts;
  }

  // Band `band`'s data kept until the end; a failure names its rows.
  void keepBand(size_t band, std::vector<uint8_t>& out) {
    try {
      held_->keep(band, out, path_);
    } catch (const FileError& error) {
      throw inRows(error, firstRow(band), endRow(band), shape_.height);
    }
    keptBands_ = band + 1;
  }

  // The header from SOI to SOS, written to the file.
  void writeHeader(const HuffmanTables& tables) {
    Compressor compressor;
    JpegErrors errors;
    std::vector<uint8_t> bytes;
    VectorDestination destination;
    std::vector<uint8_t> line(4 * static_cast<size_t>(shape_.width));
    const unsigned restartMcus =
        bands_ > 1 ? static_cast<unsigned>(bandMcus(0)) : 0;
    if (!createCompressor(&compressor, &errors) ||
        !setUpJpeg(&compressor.info, &errors, settings_, settings_.height)) {
      throw compressFailure(errors);
    }
    setVectorDestination(&compressor.info, &destination, &bytes);
    if (!writeJpegHeader(&compressor.info, &errors, &tables, restartMcus,
                         &profile_, line.data())) {
      throw compressFailure(errors);
    }
    const size_t end = scanDataStart(bytes);
    if (end == 0) {
      throw FileError(path_,
                      "cannot write the JPEG: libjpeg wrote no scan "
                      "header");
    }
    if (fwrite(bytes.data(), 1, end, output_.stream()) != end) {
      throw writeFailure();
    }
  }

  FileError compressFailure(const JpegErrors& errors) const {
    return FileError(path_,
                     std::string("cannot write the JPEG: ") + errors.message);
  }
  FileError writeFailure() const {
    return FileError(path_,
                     std::string("cannot write the JPEG: ") + strerror(errno));
  }
  // libjpeg's own data for a band did not read as its scan: a fault of
  // this writer, not of the picture.
  FileError unreadableBand(size_t band) const {
    return inRows(FileError(path_,
                            "cannot write the JPEG: the compressed "
                            "band does not read back as its scan"),
                  firstRow(band), endRow(band), shape_.height);
  }

  const FltBitmap shape_;
  const bool inks_;
  const bool gray_;
  const std::string path_;
  const bool replace_;
  unsigned threads_;  // fewer under a tight memory limit
  const std::vector<uint8_t> profile_;
  const size_t rowBytes_;  // of the rows as they come
  OutputFile output_;
  JpegSettings settings_;
  ScanLayout layout_;
  HuffmanTables standard_;
  int32_t mcuRows_ = 8;
  uint64_t mcusAcross_ = 1;
  int32_t bandRows_ = 8;
  size_t bands_ = 1;
  std::unique_ptr<HeldBands> held_;
  std::mutex countsMutex_;
  SymbolCounts counts_;
  std::unique_ptr<StreamedPieces> pieces_;
  size_t keptBands_ = 0;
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
                                        bool replace, JpegSampling sampling,
                                        unsigned threads) {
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
  return std::make_unique<JpegWriter>(picture, path, quality, replace, sampling,
                                      threads);
}

void writeJpeg(const Picture& picture, const std::string& path, int quality,
               bool replace, JpegSampling sampling, unsigned threads) {
  const FltBitmap& bitmap = *picture.bitmap;
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  writeBitmapRows(bitmap, *openJpegWriter(picture, path, quality, replace,
                                          sampling, threads));
}

}  // namespace sct
