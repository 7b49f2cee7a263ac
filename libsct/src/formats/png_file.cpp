#include "png_file.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bitmap.h"
#include "errors.h"
#include "input_file.h"
#include "memory_budget.h"
#include "output_file.h"
#include "parallel_deflate.h"
#include "row_sink.h"

namespace sct {

namespace {

// libpng reports errors by longjmp. Everything that runs between a setjmp
// and the jump is plain C-style code without destructors; the C++ objects
// that own the streams and buffers live in the callers, outside.
struct PngFailure {
  char message[200];
};

void PNGCBAPI onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void PNGCBAPI onPngWarning(png_structp, png_const_charp) {}

// Where libpng takes its bytes from: the file, counted, so that a file cut
// short can say after how many bytes it ends and in which chunk (libpng's
// own reader says only "Read Error").
struct PngSource {
  FILE* file = nullptr;
  uint64_t bytesRead = 0;
  bool endedEarly = false;
  int readError = 0;  // errno of a failed read
};

void PNGCBAPI readFromSource(png_structp png, png_bytep data, size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  const size_t count = fread(data, 1, length, source->file);
  source->bytesRead += count;
  if (count == length) return;
  if (ferror(source->file)) {
    source->readError = errno;
  } else {
    source->endedEarly = true;
  }
  png_error(png, "the file ends early");
}

// ", inside its IDAT chunk" or ", after its IDAT chunk": where libpng was
// when the data ran out. A chunk header is read while the previous
// chunk's name is still the current one.
std::string placeInPng(png_structp png) {
  const png_uint_32 type = png_get_io_chunk_type(png);
  char name[5] = {};
  for (int index = 0; index < 4; ++index) {
    const auto letter = static_cast<char>(type >> (24 - 8 * index));
    name[index] = isalpha(static_cast<unsigned char>(letter)) ? letter : '?';
  }
  switch (png_get_io_state(png) & PNG_IO_MASK_LOC) {
    case PNG_IO_CHUNK_DATA:
    case PNG_IO_CHUNK_CRC:
      return std::string(", inside its ") + name + " chunk";
    case PNG_IO_CHUNK_HDR:
      if (type == 0) return ", after its signature";
      return std::string(", after its ") + name + " chunk";
    default:
      return "";
  }
}

// Why libpng gave up: the file cut short or unreadable, or what libpng
// found wrong with its content.
std::string pngReadProblem(png_structp png, const PngSource& source,
                           const PngFailure& failure) {
  if (source.endedEarly) {
    return endsAfterText(source.bytesRead) + placeInPng(png);
  }
  if (source.readError != 0) {
    return std::string("cannot read: ") + strerror(source.readError);
  }
  return std::string("corrupt PNG: ") + failure.message;
}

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
  bool composited = false;  // laid over the --background colour
  bool gray = false;  // delivered as one 8-bit level a pixel
  bool deep = false;  // 16-bit samples, reduced to 8
  size_t rowBytes = 0;
  png_uint_32 xPixelsPerMetre = 0;
  png_uint_32 yPixelsPerMetre = 0;
  // The iCCP chunk's profile, inside the info struct; the sRGB chunk.
  png_bytep profile = nullptr;
  png_uint_32 profileBytes = 0;
  bool srgb = false;
  int passes = 1;  // 7 for an interlaced image
};

// What the chunk headers say, found by walking them from the signature on:
// nothing but the eight bytes of each header is read.
struct ChunkWalk {
  uint64_t compressedImageBytes = 0;  // the bytes of all IDAT chunks
  // The first chunk whose length runs past the file's end, and where the
  // file ends; empty when every chunk up to IEND fits.
  std::string cutChunk;
  uint64_t fileBytes = 0;
};

std::string chunkName(const unsigned char* type) {
  std::string name;
  for (int index = 0; index < 4; ++index) {
    name += isalpha(type[index]) ? static_cast<char>(type[index]) : '?';
  }
  return name;
}

ChunkWalk walkChunks(int descriptor) {
  ChunkWalk walk;
  struct stat status;
  const bool measured = fstat(descriptor, &status) == 0;
  walk.fileBytes = measured ? static_cast<uint64_t>(status.st_size) : 0;
  uint64_t offset = 8;
  for (;;) {
    unsigned char header[8];
    if (pread(descriptor, header, sizeof header, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(sizeof header)) {
      break;
    }
    const uint32_t length = png_get_uint_32(header);
    if (length > PNG_UINT_31_MAX) break;
    // The length, the name, the data and the CRC.
    const uint64_t end = offset + 12 + length;
    if (measured && end > walk.fileBytes) {
      walk.cutChunk = chunkName(header + 4);
      break;
    }
    if (memcmp(header + 4, "IDAT", 4) == 0) {
      walk.compressedImageBytes += length;
    }
    if (memcmp(header + 4, "IEND", 4) == 0) break;
    offset = end;
  }
  return walk;
}

// A header of a few bytes can claim 2^31 x 2^31 pixels. Deflate turns one
// compressed byte into at most 1032 (a 258-byte match in two bits), so the
// image data the file holds bounds the image it can decode to; a claim
// beyond that is refused before any buffer is sized from it.
void requireDataHoldsClaim(png_structp png, png_infop info,
                           uint64_t compressed, const std::string& path) {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = PNG_INTERLACE_NONE;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace,
               nullptr, nullptr);
  int channels = 1;
  if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (colourType == PNG_COLOR_TYPE_RGB) channels = 3;
  if (colourType == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  // In floating point: the products can pass 2^64, and only their order of
  // magnitude matters. Each row of a plain image starts with a filter byte.
  const double decoded =
      static_cast<double>(width) * height * channels * bitDepth / 8 +
      (interlace == PNG_INTERLACE_NONE ? static_cast<double>(height) : 0);
  const double limit = (static_cast<double>(compressed) + 1) * 1032;
  if (decoded > limit) {
    char decodedText[32];
    snprintf(decodedText, sizeof decodedText, "%.0f", decoded);
    throw FileError(path, "corrupt PNG: it claims " + std::to_string(width) +
                              " x " + std::to_string(height) + " pixels (" +
                              decodedText + " bytes decoded) but holds " +
                              std::to_string(compressed) +
                              " bytes of compressed image data, which "
                              "decode to at most " +
                              std::to_string(static_cast<uint64_t>(limit)));
  }
}

// libpng's allocations for one file, counted by the budget.
png_voidp PNGCBAPI allocateForPng(png_structp png, png_alloc_size_t bytes) {
  return static_cast<LibraryMemory*>(png_get_mem_ptr(png))->allocate(bytes);
}

void PNGCBAPI releaseForPng(png_structp png, png_voidp block) {
  static_cast<LibraryMemory*>(png_get_mem_ptr(png))->release(block);
}

// The most an ancillary chunk the reader keeps (iCCP, once inflated) may
// take; a profile is a few KiB, rarely a few MiB.
constexpr png_alloc_size_t kMostChunkBytes = png_alloc_size_t{16} << 20;
// libpng's own state while it reads the chunks before the image data: the
// chunk buffer, the inflate state and window, the info struct.
constexpr uint64_t kPngHeaderMemory = kMostChunkBytes + (uint64_t{1} << 20);

// Chunks libpng would read into memory that the reader has no use for:
// skipped unread (text of any size costs nothing).
constexpr png_byte kSkippedChunks[] = {'t', 'E', 'X', 't', '\0',
                                       'z', 'T', 'X', 't', '\0',
                                       'i', 'T', 'X', 't', '\0',
                                       's', 'P', 'L', 'T', '\0',
                                       'e', 'X', 'I', 'f', '\0'};

// Reads the header and sets the transforms that deliver 8-bit gray or
// blue, green, red rows. Returns false after a libpng error; throws
// FileError for a claim the file cannot hold, before libpng sizes its row
// buffers from it.
bool readPngHeader(png_structp png, png_infop info, PngSource* source,
                   uint64_t compressed, LibraryMemory* memory,
                   const std::string& path, const Background* background,
                   PngLayout* layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, readFromSource);
  png_set_sig_bytes(png, 8);
  // Any size PNG allows: what the file can hold decides, not a fixed cap.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, kMostChunkBytes);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              sizeof kSkippedChunks / 5);
  png_read_info(png, info);
  requireDataHoldsClaim(png, info, compressed, path);
  // The rows libpng keeps while it decodes: this one and the one above it,
  // before and after the transforms, at up to 8 bytes a pixel.
  memory->allowMore(4 * (uint64_t{png_get_image_width(png, info)} * 8 + 64));
  int bitDepth = 0;
  int colourType = 0;
  png_get_IHDR(png, info, &layout->width, &layout->height, &bitDepth,
               &colourType, nullptr, nullptr, nullptr);
  layout->hadAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 ||
                     png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_uint_32 xDensity = 0;
  png_uint_32 yDensity = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  if (png_get_pHYs(png, info, &xDensity, &yDensity, &unit) != 0 &&
      unit == PNG_RESOLUTION_METER) {
    layout->xPixelsPerMetre = xDensity;
    layout->yPixelsPerMetre = yDensity;
  }
  png_charp profileName = nullptr;
  int profileCompression = 0;
  if (png_get_iCCP(png, info, &profileName, &profileCompression,
                   &layout->profile, &layout->profileBytes) == 0) {
    layout->profile = nullptr;
    layout->profileBytes = 0;
  }
  int srgbIntent = 0;
  layout->srgb = png_get_sRGB(png, info, &srgbIntent) != 0;

  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  layout->deep = bitDepth == 16;
  if (bitDepth == 16) png_set_scale_16(png);
  layout->gray = (colourType & PNG_COLOR_MASK_COLOR) == 0;
  // Expanding a palette turns its tRNS entries into an alpha channel too.
  if (layout->hadAlpha && background != nullptr) {
    // libpng lays the pixels over the colour as it reads them, in their
    // stored values as other tools do; the colour is given in the 8-bit
    // samples it delivers, whatever the file's depth. Gray stays gray over
    // a gray.
    const bool neutral = background->red == background->green &&
                         background->green == background->blue;
    if (layout->gray && !neutral) {
      png_set_gray_to_rgb(png);
      layout->gray = false;
    }
    png_color_16 colour = {};
    colour.red = background->red;
    colour.green = background->green;
    colour.blue = background->blue;
    colour.gray = colour.red;
    png_set_background_fixed(png, &colour, PNG_BACKGROUND_GAMMA_SCREEN, 0,
                             PNG_FP_1);
    layout->composited = true;
  } else if (layout->hadAlpha) {
    png_set_strip_alpha(png);
  }
  png_set_bgr(png);
  layout->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// Row by row, pass by pass: libpng puts each pass's pixels into their
// places in the image row, so no table of row pointers is needed.
bool readPngRows(png_structp png, png_infop info, const FltBitmap* bitmap,
                 int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t row = 0; row < bitmap->height; ++row) {
      png_read_row(png, imageRow(*bitmap, row), nullptr);
    }
  }
  // The rest of the file up to IEND: a file cut short after its pixel data
  // is still a damaged file.
  png_read_end(png, info);
  return true;
}

// One row of a picture that is not interlaced. Returns false after a libpng
// error.
bool readOneRow(png_structp png, uint8_t* into) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, into, nullptr);
  return true;
}

// The rest of the file up to IEND: a file cut short after its pixel data
// is still a damaged file. Returns false after a libpng error.
bool readPngEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

int32_t perInch(png_uint_32 pixelsPerMetre) {
  const double perInchValue = std::round(pixelsPerMetre * 0.0254);
  return perInchValue > INT32_MAX ? 0 : static_cast<int32_t>(perInchValue);
}

// Whether an ICC profile's data colour space (header bytes 16 to 19) fits
// the PNG: libpng refuses an RGB profile for a gray image and the reverse.
bool profileFits(const std::vector<uint8_t>& profile, bool gray) {
  return profile.size() >= 128 &&
         memcmp(profile.data() + 16, gray ? "GRAY" : "RGB ", 4) == 0;
}

// Where libpng writes: the output's stream, keeping the system's reason for
// a write that failed (libpng's own message is only "Write Error").
struct PngSink {
  FILE* file = nullptr;
  int writeError = 0;  // errno of the first failed write
};

void PNGCBAPI writeToSink(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (fwrite(data, 1, length, sink->file) == length) return;
  if (sink->writeError == 0) sink->writeError = errno != 0 ? errno : EIO;
  png_error(png, "Write Error");
}

// The output file flushes the stream once, when it is committed.
void PNGCBAPI flushNothing(png_structp) {}

bool writePngHeader(png_structp png, png_infop info, PngSink* sink,
                    const FltBitmap* bitmap, bool gray, double xResolution,
                    double yResolution, const ColourProfile* colour) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, writeToSink, flushNothing);
  // libpng's writer refuses more than 1,000,000 pixels a side unless told
  // otherwise; PNG itself holds up to 2^31 - 1, as does every bitmap.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap->width),
               static_cast<png_uint_32>(bitmap->height), 8,
               gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (xResolution > 0 && yResolution > 0 &&
      xResolution <= kMostPngPixelsPerInch &&
      yResolution <= kMostPngPixelsPerInch) {
    png_set_pHYs(png, info, pngPixelsPerMetre(xResolution),
                 pngPixelsPerMetre(yResolution), PNG_RESOLUTION_METER);
  }
  if (profileFits(colour->icc, gray)) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 colour->icc.data(),
                 static_cast<png_uint_32>(colour->icc.size()));
  } else if (colour->srgb) {
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_write_info(png, info);
  return true;
}

// One chunk through libpng's own chunk writer, which adds the length and
// the CRC. Returns false after a libpng error.
bool writePngChunk(png_structp png, const char* name, const uint8_t* data,
                   size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(name), data, size);
  return true;
}

// ---------------------------------------------------------------------------
// The image data: rows filtered and compressed in bands on worker threads,
// into one zlib stream. Each band's deflate data starts from the 32 KiB of
// filtered rows before it as its dictionary and ends on a byte boundary
// (a sync flush), so the bands follow one another as one stream; the
// stream's Adler-32 is combined from the bands' own.

// Filtered rows of the image in a band of about this much, whatever the
// number of threads, so that every thread count writes the same file.
constexpr size_t kBandBytes = 512 * 1024;
constexpr size_t kWindowBytes = 32 * 1024;

uint8_t paeth(int left, int above, int upperLeft) {
  const int estimate = left + above - upperLeft;
  const int toLeft = std::abs(estimate - left);
  const int toAbove = std::abs(estimate - above);
  const int toUpperLeft = std::abs(estimate - upperLeft);
  if (toLeft <= toAbove && toLeft <= toUpperLeft) {
    return static_cast<uint8_t>(left);
  }
  return static_cast<uint8_t>(toAbove <= toUpperLeft ? above : upperLeft);
}

// How far a filtered row is from all zeros, the measure libpng chooses its
// filter by: the bytes taken as signed, their magnitudes summed.
uint64_t filteredCost(const uint8_t* bytes, size_t count) {
  uint64_t sum = 0;
  for (size_t index = 0; index < count; ++index) {
    sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(bytes[index])));
  }
  return sum;
}

// Writes the row under filters 0 to 4 into trial and returns the best.
int filterRow(const uint8_t* row, const uint8_t* above, uint8_t* trial,
              size_t count, size_t step) {
  uint8_t* none = trial;
  uint8_t* sub = trial + count;
  uint8_t* up = sub + count;
  uint8_t* average = up + count;
  uint8_t* paethRow = average + count;
  memcpy(none, row, count);
  for (size_t index = 0; index < count; ++index) {
    const int left = index >= step ? row[index - step] : 0;
    const int upperLeft = index >= step ? above[index - step] : 0;
    sub[index] = static_cast<uint8_t>(row[index] - left);
    up[index] = static_cast<uint8_t>(row[index] - above[index]);
    average[index] =
        static_cast<uint8_t>(row[index] - ((left + above[index]) >> 1));
    paethRow[index] =
        static_cast<uint8_t>(row[index] - paeth(left, above[index], upperLeft));
  }
  int best = 0;
  uint64_t bestCost = filteredCost(none, count);
  for (int type = 1; type < 5; ++type) {
    const uint64_t cost =
        filteredCost(trial + static_cast<size_t>(type) * count, count);
    if (cost < bestCost) {
      best = type;
      bestCost = cost;
    }
  }
  return best;
}

// Filters the rows of one band, as PNG stores them: a filter type byte,
// then the row under that filter, the one of the five that leaves the
// smallest differences. `fileRow(r, into)` puts row r as the file holds it
// (gray levels or red, green, blue triples) into `into`.
template <typename FileRow>
void filterRows(const FileRow& fileRow, size_t rowBytes, size_t step,
                int32_t first, int32_t count, std::vector<uint8_t>& out) {
  std::vector<uint8_t> above(rowBytes, 0);
  std::vector<uint8_t> current(rowBytes);
  std::vector<uint8_t> trial(5 * rowBytes);
  if (first > 0) fileRow(first - 1, above.data());
  for (int32_t row = first; row < first + count; ++row) {
    fileRow(row, current.data());
    const int type =
        filterRow(current.data(), above.data(), trial.data(), rowBytes, step);
    out.push_back(static_cast<uint8_t>(type));
    const uint8_t* chosen = trial.data() + static_cast<size_t>(type) * rowBytes;
    out.insert(out.end(), chosen, chosen + rowBytes);
    std::swap(above, current);
  }
}

// Rows that come one at a time pass through a ring of a few bands' rows:
// each band is filtered and compressed on a worker thread as soon as its
// rows (and the rows just before it, which its dictionary is made from)
// are in, and the bands are written in order. A whole bitmap needs no ring:
// its bands are made from its own rows. The band boundaries depend on the
// row size alone, so the file is the same whatever the thread count and
// where the rows come from.
class PngWriter : public RowSink {
 public:
  PngWriter(const FltBitmap& shape, double xResolution, double yResolution,
            const std::string& path, bool replace,
            const CompressionSettings& settings, const ColourProfile& profile)
      : shape_(shape),
        gray_(isGrayBitmap(shape)),
        step_(gray_ ? 1 : 3),
        rowBytes_(static_cast<size_t>(shape.width) * step_),
        storedBytes_(static_cast<size_t>(shape.width) *
                     static_cast<size_t>(shape.bitsPerPixel / 8)),
        path_(path),
        replace_(replace),
        settings_(settings),
        level_(compressionLevel(settings)),
        output_(path) {
    const size_t filtered = rowBytes_ + 1;
    bandRows_ = static_cast<int32_t>(
        std::clamp<size_t>(kBandBytes / filtered, 1, INT32_MAX));
    windowRows_ = static_cast<int32_t>(std::min<size_t>(
        (kWindowBytes + filtered - 1) / filtered, INT32_MAX));
    height_ = shape.height;
    bands_ = (static_cast<size_t>(height_) + static_cast<size_t>(bandRows_) -
              1) /
             static_cast<size_t>(bandRows_);
    structs_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure_,
                                           onPngError, onPngWarning);
    if (structs_.png != nullptr) {
      structs_.info = png_create_info_struct(structs_.png);
    }
    if (structs_.png == nullptr || structs_.info == nullptr) {
      throw FileError(path, "out of memory for the PNG encoder");
    }
    sink_.file = output_.stream();
    if (!writePngHeader(structs_.png, structs_.info, &sink_, &shape_, gray_,
                        xResolution, yResolution, &profile)) {
      throw writeFailure();
    }
    adler_ = adler32Of(nullptr, 0);
  }

  void writeBitmap(const FltBitmap& bitmap) override {
    if (nextRow_ != 0 || bitmap.width != shape_.width ||
        bitmap.height != height_) {
      RowSink::writeBitmap(bitmap);
      return;
    }
    nextRow_ = height_;
    const auto stored = [&bitmap](int32_t row) { return imageRow(bitmap, row); };
    makeInOrder(
        bands_, settings_.threads,
        [&](size_t band, std::vector<uint8_t>& out) {
          makeBand(band, stored, out);
        },
        [&](size_t band, std::vector<uint8_t>& out) {
          deliverBand(band, out);
        });
  }

  void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                 size_t stride) override {
    if (first != nextRow_ || count < 0 || count > height_ - first) {
      throw FileError(path_, "rows out of order for the PNG writer");
    }
    if (!pieces_ && count > 0) startPieces();
    for (int32_t row = 0; row < count; ++row) {
      pieces_->push(pixels + static_cast<size_t>(row) * stride);
      ++nextRow_;
    }
  }

  void finish() override {
    if (pieces_) pieces_->finish();
    if (nextRow_ != height_ || nextBand_ != bands_) {
      throw FileError(path_, "the PNG writer lacks rows from " +
                                 std::to_string(nextRow_));
    }
    if (!writePngChunk(structs_.png, "IEND", nullptr, 0)) throw writeFailure();
    output_.commit(replace_);
  }

  int32_t bandRows() const override {
    return static_cast<int32_t>(StreamedPieces::ringRows(
        height_, bandRows_, windowRows_ + 1, settings_.threads));
  }

 private:
  FileError writeFailure() const {
    return FileError(path_, std::string("cannot write the PNG: ") +
                                (sink_.writeError != 0
                                     ? strerror(sink_.writeError)
                                     : failure_.message));
  }

  // The ring of rows, counted by the conversion's memory budget, and its
  // threads.
  void startPieces() {
    const uint64_t bytes =
        uint64_t{StreamedPieces::ringRows(height_, bandRows_, windowRows_ + 1,
                                          settings_.threads)} *
        storedBytes_;
    reserveRowMemory(bytes, static_cast<uint64_t>(shape_.width),
                     static_cast<uint64_t>(height_), path_);
    pieces_ = std::make_unique<StreamedPieces>(
        height_, bandRows_, windowRows_ + 1, storedBytes_, settings_.threads,
        [this](size_t band, const StreamedPieces::RowAt& stored,
               std::vector<uint8_t>& out) { makeBand(band, stored, out); },
        [this](size_t band, std::vector<uint8_t>& out) {
          try {
            deliverBand(band, out);
          } catch (const FileError& error) {
            const int64_t first = static_cast<int64_t>(band) * bandRows_;
            throw inRows(error, first,
                         std::min<int64_t>(first + bandRows_, height_),
                         height_);
          }
        });
  }

  // Band `band` filtered and compressed into `out`, its stored rows given by
  // `stored(row)`; on a worker thread.
  template <typename StoredRow>
  void makeBand(size_t band, const StoredRow& stored,
                std::vector<uint8_t>& out) const {
    const auto fileRow = [&](int32_t row, uint8_t* into) {
      const uint8_t* pixels = stored(row);
      // A gray row is already the PNG row.
      if (gray_) {
        memcpy(into, pixels, rowBytes_);
      } else {
        rowToRgb(shape_, pixels, into);
      }
    };
    const auto first = static_cast<int32_t>(band) * bandRows_;
    const int32_t rows = std::min(bandRows_, height_ - first);
    std::vector<uint8_t> before;
    const int32_t windowFirst = std::max(0, first - windowRows_);
    filterRows(fileRow, rowBytes_, step_, windowFirst, first - windowFirst,
               before);
    const size_t dictionary = std::min(before.size(), kWindowBytes);
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(rows) * (rowBytes_ + 1));
    filterRows(fileRow, rowBytes_, step_, first, rows, data);
    // The band's Adler-32 and size lead its bytes, for the writer to
    // combine into the stream's.
    const uint32_t adler = adler32Of(data.data(), data.size());
    const uint64_t size = data.size();
    out.resize(kBandSumBytes);
    memcpy(out.data(), &adler, sizeof adler);
    memcpy(out.data() + sizeof adler, &size, sizeof size);
    if (band == 0) zlibHeader(level_, out);
    std::vector<uint8_t> packed;
    deflateBand(data.data(), data.size(),
                before.data() + before.size() - dictionary, dictionary, level_,
                band + 1 == bands_, packed);
    out.insert(out.end(), packed.begin(), packed.end());
  }

  // Band `band` as an IDAT chunk, in order; on the thread that delivers.
  void deliverBand(size_t band, std::vector<uint8_t>& out) {
    uint32_t adler = 0;
    uint64_t size = 0;
    memcpy(&adler, out.data(), sizeof adler);
    memcpy(&size, out.data() + sizeof adler, sizeof size);
    adler_ = adler32Combine(adler_, adler, static_cast<size_t>(size));
    if (band + 1 == bands_) zlibTrailer(adler_, out);
    if (!writePngChunk(structs_.png, "IDAT", out.data() + kBandSumBytes,
                       out.size() - kBandSumBytes)) {
      throw writeFailure();
    }
    nextBand_ = band + 1;
  }

  static constexpr size_t kBandSumBytes = sizeof(uint32_t) + sizeof(uint64_t);

  const FltBitmap shape_;
  const bool gray_;
  const size_t step_;
  const size_t rowBytes_;     // a row as the file holds it
  const size_t storedBytes_;  // a row as it comes
  const std::string path_;
  const bool replace_;
  const CompressionSettings settings_;
  const int level_;
  OutputFile output_;
  PngFailure failure_ = {};
  WriteStructs structs_;
  PngSink sink_;
  int32_t bandRows_ = 1;
  int32_t windowRows_ = 1;
  int32_t height_ = 0;
  size_t bands_ = 0;
  int32_t nextRow_ = 0;
  // Written by the thread that delivers, read once it is done.
  size_t nextBand_ = 0;
  uint32_t adler_ = 0;
  // Last, so that its threads end before anything they use goes.
  std::unique_ptr<StreamedPieces> pieces_;
};

}  // namespace

namespace {

// A PNG opened for its rows: the header read and the transforms set, the
// pixel data read a row at a time through libpng, which holds the row it
// decodes and the one above it.
class PngRows : public RowSource {
 public:
  PngRows(const std::string& path, const Background* background)
      : path_(path),
        file_(openForReading(path)),
        memory_("the PNG decoder", kPngHeaderMemory) {
    png_byte signature[8] = {};
    const size_t signatureBytes =
        fread(signature, 1, sizeof signature, file_.get());
    if (signatureBytes == 0 && feof(file_.get())) {
      throw FileError(path, kEmptyFile);
    }
    if (signatureBytes > 0 && signatureBytes < sizeof signature &&
        feof(file_.get()) && png_sig_cmp(signature, 0, signatureBytes) == 0) {
      throw FileError(path,
                      endsAfterText(signatureBytes) + ", inside its signature");
    }
    if (signatureBytes != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
      throw FileError(path, "not a PNG file (no PNG signature)");
    }
    // A chunk that claims more bytes than the file has left is a file cut
    // short, said before libpng sizes a buffer from the claim.
    const ChunkWalk walk = walkChunks(fileno(file_.get()));
    if (!walk.cutChunk.empty()) {
      throw FileError(path, endsAfterText(walk.fileBytes) + ", inside its " +
                                walk.cutChunk + " chunk");
    }
    source_.file = file_.get();
    source_.bytesRead = signatureBytes;
    structs_.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &failure_,
                                            onPngError, onPngWarning, &memory_,
                                            allocateForPng, releaseForPng);
    if (structs_.png != nullptr) {
      structs_.info = png_create_info_struct(structs_.png);
    }
    if (structs_.png == nullptr || structs_.info == nullptr) {
      throw FileError(path, "out of memory for the PNG decoder");
    }
    if (!readPngHeader(structs_.png, structs_.info, &source_,
                       walk.compressedImageBytes, &memory_, path, background,
                       &layout_)) {
      throw problem();
    }
    if (layout_.width == 0 || layout_.height == 0 ||
        layout_.width > INT32_MAX || layout_.height > INT32_MAX) {
      throw FileError(path, "unsupported PNG size");
    }
    const int pixelBytes = layout_.gray ? 1 : 3;
    if (layout_.rowBytes !=
        static_cast<size_t>(pixelBytes) * static_cast<int32_t>(layout_.width)) {
      throw FileError(path, "unsupported PNG layout");
    }
  }

  const PngLayout& layout() const { return layout_; }

  // The picture without its pixels, and the notes its header gives.
  Picture header(const NoteSink& notes, const Background* background) const {
    Picture picture;
    picture.bitmap = bitmapShape(static_cast<int32_t>(layout_.width),
                                 static_cast<int32_t>(layout_.height),
                                 layout_.gray ? 8 : 24);
    picture.xResolution = perInch(layout_.xPixelsPerMetre);
    picture.yResolution = perInch(layout_.yPixelsPerMetre);
    if (layout_.profile != nullptr) {
      picture.profile.icc.assign(layout_.profile,
                                 layout_.profile + layout_.profileBytes);
    }
    picture.profile.srgb = layout_.srgb;
    if (notes) {
      if (layout_.deep) notes(path_, kSamplesReduced);
      if (layout_.composited) {
        notes(path_, "alpha channel laid over the background " +
                         backgroundText(*background));
      } else if (layout_.hadAlpha) {
        notes(path_, kAlphaDropped);
      }
    }
    return picture;
  }

  void readRow(uint8_t* into) override {
    if (!readOneRow(structs_.png, into)) throw problem();
  }

  void finish() override {
    if (!readPngEnd(structs_.png, structs_.info)) throw problem();
  }

  // An interlaced image, pass by pass into the whole bitmap.
  void readPasses(const FltBitmap* bitmap) {
    if (!readPngRows(structs_.png, structs_.info, bitmap, layout_.passes)) {
      throw problem();
    }
  }

 private:
  FileError problem() const {
    if (!memory_.refusal().empty()) {
      return FileError(path_,
                       "image too large for memory: " + memory_.refusal());
    }
    return FileError(path_, pngReadProblem(structs_.png, source_, failure_));
  }

  const std::string path_;
  InputStream file_;
  PngSource source_;
  PngFailure failure_ = {};
  LibraryMemory memory_;
  ReadStructs structs_;
  PngLayout layout_;
};

}  // namespace

OpenedPicture openPngRows(const std::string& path, const NoteSink& notes,
                          const Background* background) {
  auto rows = std::make_unique<PngRows>(path, background);
  OpenedPicture opened;
  if (rows->layout().passes > 1) {
    opened.wholeBecause = "the PNG is interlaced";
    return opened;
  }
  opened.header = rows->header(notes, background);
  opened.rows = std::move(rows);
  return opened;
}

Picture readPng(const std::string& path, const NoteSink& notes,
                const Background* background) {
  std::vector<std::string> held;
  const NoteSink hold = [&held](const std::string&, const std::string& note) {
    held.push_back(note);
  };
  PngRows rows(path, background);
  Picture picture = rows.header(hold, background);
  if (rows.layout().passes > 1) {
    const FltBitmap& shape = *picture.bitmap;
    Bitmap bitmap =
        createBitmap(shape.width, shape.height, shape.bitsPerPixel, path);
    rows.readPasses(bitmap.get());
    picture.bitmap = std::move(bitmap);
  } else {
    const FltBitmap& shape = *picture.bitmap;
    Bitmap bitmap =
        createBitmap(shape.width, shape.height, shape.bitsPerPixel, path);
    for (int32_t row = 0; row < bitmap->height; ++row) {
      rows.readRow(imageRow(*bitmap, row));
    }
    rows.finish();
    picture.bitmap = std::move(bitmap);
  }
  if (notes) {
    for (const std::string& note : held) notes(path, note);
  }
  return picture;
}

std::unique_ptr<RowSink> openPngWriter(const FltBitmap& shape,
                                       double xResolution, double yResolution,
                                       const std::string& path, bool replace,
                                       const CompressionSettings& settings,
                                       const ColourProfile& profile) {
  if (!shapeIsUsable(shape)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  return std::make_unique<PngWriter>(shape, xResolution, yResolution, path,
                                     replace, settings, profile);
}

void writePng(const FltBitmap& bitmap, double xResolution, double yResolution,
              const std::string& path, bool replace,
              const CompressionSettings& settings,
              const ColourProfile& profile) {
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  writeBitmapRows(bitmap, *openPngWriter(shapeOf(bitmap), xResolution,
                                         yResolution, path, replace, settings,
                                         profile));
}

}  // namespace sct
