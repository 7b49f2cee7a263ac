#include "tiff_file.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bitmap.h"
#include "byte_counts.h"
#include "errors.h"
#include "input_file.h"
#include "memory_budget.h"
#include "output_file.h"
#include "pixel_rows.h"

namespace sct {

namespace {

// ---------------------------------------------------------------------------
// libtiff's messages.
//
// libtiff reports through handlers. Each file gets its own pair, which keep
// the first error for the file's message and drop the warnings (libtiff
// warns about private tags and other harmless things). The process-wide
// handlers, which would print on stderr from any thread, are switched off
// once before the first file.

struct TiffMessages {
  std::string firstError;

  std::string reason() const {
    return firstError.empty() ? "libtiff gives no reason" : firstError;
  }
};

int onTiffError(TIFF*, void* userData, const char* /*module*/,
                const char* format, va_list arguments) {
  auto* messages = static_cast<TiffMessages*>(userData);
  if (messages != nullptr && messages->firstError.empty()) {
    char text[400];
    vsnprintf(text, sizeof text, format, arguments);
    messages->firstError = text;
  }
  return 1;  // handled: nothing reaches the process-wide handler
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void silenceProcessWideHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const {
    TIFFOpenOptionsFree(options);
  }
};

std::unique_ptr<TIFFOpenOptions, OptionsFreer> openOptions(
    TiffMessages* messages) {
  silenceProcessWideHandlers();
  std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(
      TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onTiffError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onTiffWarning, nullptr);
  return options;
}

// A buffer left uninitialised: a header that claims a vast image costs
// only address space until the data is actually decoded into it, and a file
// that claims more than it holds fails long before that.
template <typename Element>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t count) : elements_(new Element[count]), size_(count) {}
  Element* data() { return elements_.get(); }
  const Element* data() const { return elements_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<Element[]> elements_;
  size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Reading.

// How a file's pixels are read.
enum class TiffKind {
  kGray,          // min-is-black, 8 or 16 bits
  kGrayInverted,  // min-is-white, 8 or 16 bits
  kRgb,           // 8 or 16 bits
  kCmyk,          // separated with InkSet CMYK, 8 or 16 bits
  kPacked,        // one gray or palette sample of 1, 2, 4 (gray) or 8
                  // (palette) bits, in strips: unpacked row by row
  kRendered       // anything else, through libtiff's RGBA reader
};

struct TiffLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samplesPerPixel = 1;
  uint16_t bitsPerSample = 1;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t photometric = 0;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t extraCount = 0;
  const uint16_t* extraKinds = nullptr;
  TiffKind kind = TiffKind::kRendered;
  int colourChannels = 0;  // 1, 3 or 4 for the kinds read directly
};

bool hasAlpha(const TiffLayout& layout) {
  for (uint16_t index = 0; index < layout.extraCount; ++index) {
    if (layout.extraKinds[index] == EXTRASAMPLE_ASSOCALPHA ||
        layout.extraKinds[index] == EXTRASAMPLE_UNASSALPHA) {
      return true;
    }
  }
  return false;
}

std::string photometricName(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      return "min-is-white";
    case PHOTOMETRIC_MINISBLACK:
      return "min-is-black";
    case PHOTOMETRIC_RGB:
      return "RGB";
    case PHOTOMETRIC_PALETTE:
      return "palette";
    case PHOTOMETRIC_SEPARATED:
      return "separated";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr";
    case PHOTOMETRIC_CIELAB:
      return "CIE L*a*b*";
    default:
      return "photometric " + std::to_string(photometric);
  }
}

// A header can claim any size in a few bytes. No strip or tile decodes to
// more than its codec can expand the stored bytes to, and no stored byte
// lies beyond the file's end, so the file's size times the codec's largest
// expansion bounds the image: uncompressed samples take their full size,
// PackBits turns two bytes into at most 128, LZW one 9- to 12-bit code into
// at most 4096 bytes, deflate one byte into at most 1032. A claim beyond
// that is refused before any buffer is sized from it. The fax codes can
// truly code a blank row of any width in one bit (a vertical-mode code that
// follows the row above), so what bounds them is rows: at most 8 a stored
// byte, the width left to what the memory budget allows. JPEG is held to
// plausibleDecodedBytes.
struct ExpansionBound {
  uint16_t compression;
  double bytesPerStoredByte;
};

constexpr ExpansionBound kExpansionBounds[] = {
    {COMPRESSION_NONE, 1},           {COMPRESSION_PACKBITS, 64},
    {COMPRESSION_LZW, 4096 * 8 / 9}, {COMPRESSION_ADOBE_DEFLATE, 1032},
    {COMPRESSION_DEFLATE, 1032},
};

// The same bound holds for one tile: every stored tile decodes to the whole
// tile, the part beyond the image's edge included, and the readers size
// their tile buffers from it.
bool isFaxCode(uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE ||
         compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 ||
         compression == COMPRESSION_CCITTFAX4;
}

void checkClaimedSize(TIFF* tiff, const TiffLayout& layout,
                      uint16_t compression, const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return;
  const auto fileBytes = static_cast<uint64_t>(status.st_size);
  if (isFaxCode(compression)) {
    if (uint64_t{layout.height} > fileBytes * 8) {
      throw FileError(path, "corrupt TIFF: it claims " +
                                imageSizeText(layout.width, layout.height) +
                                " pixels but holds " +
                                std::to_string(fileBytes) +
                                " bytes, which code at most " +
                                std::to_string(fileBytes * 8) +
                                " rows of fax data (a bit a row)");
    }
    return;
  }
  // In floating point: the product can pass 2^64, and only its order of
  // magnitude matters.
  const double claimed = static_cast<double>(layout.width) * layout.height *
                         layout.samplesPerPixel *
                         std::max<uint16_t>(layout.bitsPerSample, 1) / 8;
  double plausible = static_cast<double>(plausibleDecodedBytes(fileBytes));
  for (const ExpansionBound& bound : kExpansionBounds) {
    if (bound.compression == compression) {
      plausible = static_cast<double>(fileBytes) * bound.bytesPerStoredByte;
    }
  }
  if (claimed > plausible) {
    char claimedText[32];
    snprintf(claimedText, sizeof claimedText, "%.0f", claimed);
    throw FileError(path, "corrupt TIFF: it claims " +
                              imageSizeText(layout.width, layout.height) +
                              " pixels (" + claimedText + " bytes) but holds " +
                              std::to_string(fileBytes) + " bytes");
  }
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  if (TIFFIsTiled(tiff) != 0 &&
      TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) == 1 &&
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength) == 1) {
    const double tileBytes = static_cast<double>(tileWidth) * tileLength *
                             layout.samplesPerPixel *
                             std::max<uint16_t>(layout.bitsPerSample, 1) / 8;
    if (tileBytes > plausible) {
      char tileText[32];
      snprintf(tileText, sizeof tileText, "%.0f", tileBytes);
      throw FileError(path, "corrupt TIFF: it claims tiles of " +
                                imageSizeText(tileWidth, tileLength) +
                                " pixels (" + tileText +
                                " bytes each) but holds " +
                                std::to_string(fileBytes) + " bytes");
    }
  }
}

TiffLayout readLayout(TIFF* tiff, const std::string& path) {
  TiffLayout layout;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) != 1) {
    throw FileError(path, "corrupt TIFF: the image has no width or height");
  }
  if (layout.width == 0 || layout.height == 0 || layout.width > INT32_MAX ||
      layout.height > INT32_MAX) {
    throw FileError(path, "unsupported TIFF size (" +
                              imageSizeText(layout.width, layout.height) + ")");
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bitsPerSample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout.sampleFormat);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &layout.orientation);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &layout.extraCount,
                        &layout.extraKinds);
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) != 1) {
    throw FileError(path, "corrupt TIFF: no PhotometricInterpretation");
  }
  if (layout.orientation < ORIENTATION_TOPLEFT ||
      layout.orientation > ORIENTATION_LEFTBOT) {
    layout.orientation = ORIENTATION_TOPLEFT;
  }

  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  checkClaimedSize(tiff, layout, compression, path);
  if (TIFFIsCODECConfigured(compression) == 0) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    throw FileError(path, "unsupported TIFF compression " +
                              (codec != nullptr ? std::string(codec->name)
                                                : std::to_string(compression)) +
                              " (this libtiff cannot decode it)");
  }
  // Such samples have no single meaning as light: floats are often linear
  // or unbounded, and a signed sample has no agreed black.
  if (layout.sampleFormat == SAMPLEFORMAT_IEEEFP) {
    throw FileError(
        path, "unsupported TIFF: " + std::to_string(layout.bitsPerSample) +
                  "-bit floating-point samples (only whole-number "
                  "samples can be converted)");
  }
  if (layout.sampleFormat != SAMPLEFORMAT_UINT &&
      layout.sampleFormat != SAMPLEFORMAT_VOID) {
    throw FileError(path,
                    "unsupported TIFF: signed or complex samples "
                    "(SampleFormat " +
                        std::to_string(layout.sampleFormat) + ")");
  }

  const bool wholeBytes =
      layout.bitsPerSample == 8 || layout.bitsPerSample == 16;
  int channels = 0;
  switch (layout.photometric) {
    case PHOTOMETRIC_MINISBLACK:
      layout.kind = TiffKind::kGray;
      channels = 1;
      break;
    case PHOTOMETRIC_MINISWHITE:
      layout.kind = TiffKind::kGrayInverted;
      channels = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.kind = TiffKind::kRgb;
      channels = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkSet = INKSET_CMYK;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkSet);
      if (inkSet != INKSET_CMYK || layout.samplesPerPixel < 4) {
        throw FileError(
            path,
            "unsupported TIFF: a separated image of " +
                std::to_string(layout.samplesPerPixel) +
                (inkSet == INKSET_CMYK ? " inks" : " inks other than CMYK") +
                " (only CMYK can be converted)");
      }
      layout.kind = TiffKind::kCmyk;
      channels = 4;
      break;
    }
    default:
      break;
  }
  // Bilevel and palette images unpacked into an 8-bit bitmap: a fax page
  // costs a byte a pixel, not the four of an RGBA rendering.
  const bool oneSample =
      layout.samplesPerPixel == 1 && TIFFIsTiled(tiff) == 0;
  const bool packedGray =
      channels == 1 && (layout.bitsPerSample == 1 ||
                        layout.bitsPerSample == 2 || layout.bitsPerSample == 4);
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE &&
                       (layout.bitsPerSample == 1 || layout.bitsPerSample == 2 ||
                        layout.bitsPerSample == 4 || layout.bitsPerSample == 8);
  if (oneSample && (packedGray || palette)) {
    layout.kind = TiffKind::kPacked;
    layout.colourChannels = 1;
    return layout;
  }
  if (channels == 0 || !wholeBytes || layout.samplesPerPixel < channels) {
    layout.kind = TiffKind::kRendered;
    return layout;
  }
  layout.colourChannels = channels;
  return layout;
}

// A 16-bit sample to 8 bits, rounded to the nearest level.
uint8_t eightBits(uint16_t sample) {
  return static_cast<uint8_t>((sample * 255u + 32767u) / 65535u);
}

// The bytes of the open file, or nothing when they cannot be had.
std::optional<uint64_t> fileBytesOf(TIFF* tiff) {
  struct stat status;
  if (fstat(TIFFFileno(tiff), &status) != 0) return std::nullopt;
  return static_cast<uint64_t>(status.st_size);
}

// When the file ends inside strip or tile `index` (or, without one, the
// first that runs past its end): "truncated: the file ends after 2,000
// bytes, inside strip 3 of 8", counted from 1. libtiff's own words name
// only the read that failed.
std::optional<std::string> truncatedChunk(
    TIFF* tiff, std::optional<uint32_t> index = std::nullopt) {
  const std::optional<uint64_t> fileBytes = fileBytesOf(tiff);
  if (!fileBytes) return std::nullopt;
  const uint32_t count = TIFFNumberOfStrips(tiff);
  const auto pastTheEnd = [&](uint32_t chunk) {
    const uint64_t offset = TIFFGetStrileOffset(tiff, chunk);
    const uint64_t bytes = TIFFGetStrileByteCount(tiff, chunk);
    return offset > *fileBytes || bytes > *fileBytes - offset;
  };
  std::optional<uint32_t> found;
  if (index && *index < count && pastTheEnd(*index)) found = index;
  for (uint32_t chunk = 0; !index && !found && chunk < count; ++chunk) {
    if (pastTheEnd(chunk)) found = chunk;
  }
  if (!found) return std::nullopt;
  return endsAfterText(*fileBytes) +
         (TIFFIsTiled(tiff) != 0 ? ", inside tile " : ", inside strip ") +
         std::to_string(*found + 1) + " of " + std::to_string(count);
}

// Decodes the image band by band (the rows of one strip, or one row of
// tiles) and hands each row on as `samplesPerPixel` 8-bit samples a pixel.
// Planar images are interleaved on the way, 16-bit samples reduced.
class BandReader {
 public:
  BandReader(TIFF* tiff, const TiffLayout& layout, const std::string& path,
             const TiffMessages& messages)
      : tiff_(tiff), layout_(layout), path_(path), messages_(messages) {
    bytesPerSample_ = layout.bitsPerSample / 8;
    pixelBytes_ = static_cast<size_t>(layout.samplesPerPixel) * bytesPerSample_;
    rowBytes_ = static_cast<size_t>(layout.width) * pixelBytes_;
    tiled_ = TIFFIsTiled(tiff) != 0;
    if (tiled_) {
      uint32_t tileWidth = 0;
      uint32_t tileLength = 0;
      if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) != 1 ||
          TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength) != 1 ||
          tileWidth == 0 || tileLength == 0) {
        fail("corrupt TIFF: tiles without a size");
      }
      tileWidth_ = tileWidth;
      bandRows_ = tileLength;
    } else {
      uint32_t rowsPerStrip = layout.height;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
      bandRows_ = rowsPerStrip == 0 ? layout.height : rowsPerStrip;
    }
    if (bandRows_ > layout.height) bandRows_ = layout.height;
    const uint64_t chunkBytes =
        tiled_ ? static_cast<uint64_t>(TIFFTileSize64(tiff))
        : separatePlanes()
            ? static_cast<uint64_t>(bandRows_) * layout.width * bytesPerSample_
            : 0;
    // Counted before they are taken, with the stored chunk libtiff reads
    // the data into.
    std::string refusal;
    if (!reservePixelMemory(uint64_t{bandRows_} * rowBytes_ + chunkBytes +
                                2 * static_cast<uint64_t>(layout.width) *
                                    layout.samplesPerPixel,
                            &refusal)) {
      fail("image too large for memory: the TIFF reader's buffers " + refusal);
    }
    band_ = Buffer<uint8_t>(static_cast<size_t>(bandRows_) * rowBytes_);
    row_ = Buffer<uint8_t>(static_cast<size_t>(layout.width) *
                           layout.samplesPerPixel);
    chunk_ = Buffer<uint8_t>(static_cast<size_t>(chunkBytes));
  }

  // The next row's samples, from the top of the file, reading a band when
  // the last one is used up; valid until the next call.
  const uint8_t* nextRow() {
    if (next_ == bandFirst_ + bandCount_) {
      bandFirst_ = next_;
      bandCount_ = std::min(bandRows_, layout_.height - next_);
      if (tiled_) {
        readTileRow(bandFirst_, bandCount_);
      } else {
        readStrip(bandFirst_, bandCount_);
      }
    }
    const uint8_t* samples =
        reduced(band_.data() + (next_ - bandFirst_) * rowBytes_);
    ++next_;
    return samples;
  }

  // Calls deliver(row, samples) for every row from the top of the file.
  template <typename Deliver>
  void readAll(Deliver deliver, const RowProgress& progress) {
    for (uint32_t first = 0; first < layout_.height; first += bandRows_) {
      const uint32_t rows = std::min(bandRows_, layout_.height - first);
      if (tiled_) {
        readTileRow(first, rows);
      } else {
        readStrip(first, rows);
      }
      for (uint32_t row = 0; row < rows; ++row) {
        deliver(first + row, reduced(band_.data() + row * rowBytes_));
      }
      if (progress) progress(first + rows, layout_.height);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const {
    throw FileError(path_, problem);
  }
  [[noreturn]] void failDecoding(const char* what, uint32_t index) const {
    if (std::optional<std::string> truncated = truncatedChunk(tiff_, index)) {
      fail(*truncated);
    }
    fail("corrupt TIFF: cannot decode " + std::string(what) + " " +
         std::to_string(index) + ": " + messages_.reason());
  }

  bool separatePlanes() const {
    return layout_.planar == PLANARCONFIG_SEPARATE &&
           layout_.samplesPerPixel > 1;
  }

  void readStrip(uint32_t first, uint32_t rows) {
    if (!separatePlanes()) {
      const auto wanted = static_cast<tmsize_t>(rows * rowBytes_);
      const uint32_t strip = TIFFComputeStrip(tiff_, first, 0);
      if (TIFFReadEncodedStrip(tiff_, strip, band_.data(), wanted) != wanted) {
        failDecoding("strip", strip);
      }
      return;
    }
    const size_t planeRowBytes =
        static_cast<size_t>(layout_.width) * bytesPerSample_;
    const auto wanted = static_cast<tmsize_t>(rows * planeRowBytes);
    for (uint16_t plane = 0; plane < layout_.samplesPerPixel; ++plane) {
      const uint32_t strip = TIFFComputeStrip(tiff_, first, plane);
      if (TIFFReadEncodedStrip(tiff_, strip, chunk_.data(), wanted) != wanted) {
        failDecoding("strip", strip);
      }
      scatterPlane(chunk_.data(), planeRowBytes, plane, rows, 0, layout_.width);
    }
  }

  void readTileRow(uint32_t first, uint32_t rows) {
    const uint16_t planes = separatePlanes() ? layout_.samplesPerPixel : 1;
    const auto tileBytes = static_cast<tmsize_t>(chunk_.size());
    for (uint32_t left = 0; left < layout_.width; left += tileWidth_) {
      const uint32_t columns = std::min(tileWidth_, layout_.width - left);
      for (uint16_t plane = 0; plane < planes; ++plane) {
        const uint32_t tile = TIFFComputeTile(tiff_, left, first, 0, plane);
        if (TIFFReadEncodedTile(tiff_, tile, chunk_.data(), tileBytes) !=
            tileBytes) {
          failDecoding("tile", tile);
        }
        if (planes == 1) {
          const size_t tileRowBytes = tileWidth_ * pixelBytes_;
          for (uint32_t row = 0; row < rows; ++row) {
            memcpy(band_.data() + row * rowBytes_ + left * pixelBytes_,
                   chunk_.data() + row * tileRowBytes, columns * pixelBytes_);
          }
        } else {
          scatterPlane(chunk_.data(), tileWidth_ * bytesPerSample_, plane, rows,
                       left, columns);
        }
      }
    }
  }

  // Puts one plane's samples (rows of `sourceRowBytes`) into their place
  // among the band's interleaved samples, from column `left` on.
  void scatterPlane(const uint8_t* source, size_t sourceRowBytes,
                    uint16_t plane, uint32_t rows, uint32_t left,
                    uint32_t columns) {
    for (uint32_t row = 0; row < rows; ++row) {
      const uint8_t* from = source + row * sourceRowBytes;
      uint8_t* to = band_.data() + row * rowBytes_ + left * pixelBytes_ +
                    plane * bytesPerSample_;
      for (uint32_t column = 0; column < columns; ++column) {
        memcpy(to + column * pixelBytes_, from + column * bytesPerSample_,
               bytesPerSample_);
      }
    }
  }

  const uint8_t* reduced(const uint8_t* samples) {
    if (bytesPerSample_ == 1) return samples;
    // libtiff has already put 16-bit samples into the machine's byte order.
    for (size_t index = 0; index < row_.size(); ++index) {
      uint16_t sample;
      memcpy(&sample, samples + 2 * index, sizeof sample);
      row_.data()[index] = eightBits(sample);
    }
    return row_.data();
  }

  TIFF* tiff_;
  const TiffLayout& layout_;
  const std::string& path_;
  const TiffMessages& messages_;
  size_t bytesPerSample_ = 1;
  size_t pixelBytes_ = 1;
  size_t rowBytes_ = 0;
  bool tiled_ = false;
  uint32_t tileWidth_ = 0;
  uint32_t bandRows_ = 1;
  Buffer<uint8_t> band_;   // bandRows_ rows of interleaved samples
  Buffer<uint8_t> chunk_;  // one tile, or one plane of a strip
  Buffer<uint8_t> row_;    // one row reduced to 8 bits
  uint32_t next_ = 0;       // for nextRow: the row it gives next
  uint32_t bandFirst_ = 0;  // and the band in band_
  uint32_t bandCount_ = 0;
};

// The bitmap a stored image becomes once its orientation is applied:
// orientations 5 to 8 swap rows and columns, 2 to 4 mirror them.
Bitmap applyOrientation(Bitmap stored, uint16_t orientation,
                        const std::string& path) {
  if (orientation == ORIENTATION_TOPLEFT) return stored;
  const FltBitmap& from = *stored;
  const bool transposed = orientation >= ORIENTATION_LEFTTOP;
  const int32_t width = from.width;
  const int32_t height = from.height;
  Bitmap turned =
      createBitmap(transposed ? height : width, transposed ? width : height,
                   from.bitsPerPixel, path);
  turned->paletteSize = from.paletteSize;
  memcpy(turned->palette, from.palette, sizeof from.palette);
  const size_t pixelBytes = static_cast<size_t>(from.bitsPerPixel / 8);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* source = imageRow(from, row);
    for (int32_t column = 0; column < width; ++column) {
      int32_t toRow = row;
      int32_t toColumn = column;
      switch (orientation) {
        case ORIENTATION_TOPRIGHT:
          toColumn = width - 1 - column;
          break;
        case ORIENTATION_BOTRIGHT:
          toRow = height - 1 - row;
          toColumn = width - 1 - column;
          break;
        case ORIENTATION_BOTLEFT:
          toRow = height - 1 - row;
          break;
        case ORIENTATION_LEFTTOP:
          toRow = column;
          toColumn = row;
          break;
        case ORIENTATION_RIGHTTOP:
          toRow = column;
          toColumn = height - 1 - row;
          break;
        case ORIENTATION_RIGHTBOT:
          toRow = width - 1 - column;
          toColumn = height - 1 - row;
          break;
        default:  // ORIENTATION_LEFTBOT
          toRow = width - 1 - column;
          toColumn = row;
          break;
      }
      memcpy(
          imageRow(*turned, toRow) + static_cast<size_t>(toColumn) * pixelBytes,
          source + static_cast<size_t>(column) * pixelBytes, pixelBytes);
    }
  }
  return turned;
}

// One row of samples as a bitmap row of the kinds read directly: gray
// levels (inverted for min-is-white), blue, green, red, or CMYK as inks or
// through the colour engine; extra samples dropped.
class RowStore {
 public:
  RowStore(const TiffLayout& layout, bool inks, const clr::Settings* settings)
      : layout_(layout),
        inks_(inks),
        settings_(settings),
        step_(layout.samplesPerPixel),
        columns_(static_cast<size_t>(layout.width)) {
    // The colour engine takes C, M, Y, K packed four to a pixel; extra
    // samples are squeezed out first.
    if (layout.kind == TiffKind::kCmyk && !inks && step_ != 4) {
      inkRow_.resize(4 * columns_);
    }
  }

  void operator()(const uint8_t* samples, uint8_t* out) {
    const size_t step = step_;
    const size_t columns = columns_;
    switch (layout_.kind) {
      case TiffKind::kGray:
        if (step == 1) {
          memcpy(out, samples, columns);
          break;
        }
        for (size_t x = 0; x < columns; ++x) out[x] = samples[x * step];
        break;
      case TiffKind::kGrayInverted:
        for (size_t x = 0; x < columns; ++x) {
          out[x] = static_cast<uint8_t>(255 - samples[x * step]);
        }
        break;
      case TiffKind::kRgb:
        if (step == 3) {
          swapOuterBytes3(samples, out, columns);
          break;
        }
        for (size_t x = 0; x < columns; ++x) {
          out[3 * x] = samples[x * step + 2];
          out[3 * x + 1] = samples[x * step + 1];
          out[3 * x + 2] = samples[x * step];
        }
        break;
      default:
        if (inks_) {
          for (size_t x = 0; x < columns; ++x) {
            memcpy(out + 4 * x, samples + x * step, 4);
          }
          break;
        }
        if (step != 4) {
          for (size_t x = 0; x < columns; ++x) {
            memcpy(&inkRow_[4 * x], samples + x * step, 4);
          }
          samples = inkRow_.data();
        }
        // The same engine, and the same profiles, as a CMYK SCT load.
        clr::convertCmykToBgra(settings_, samples, out, columns);
        break;
    }
  }

 private:
  const TiffLayout& layout_;
  const bool inks_;
  const clr::Settings* settings_;
  const size_t step_;
  const size_t columns_;
  std::vector<uint8_t> inkRow_;
};

Bitmap readDirectly(TIFF* tiff, const TiffLayout& layout,
                    const std::string& path, const TiffMessages& messages,
                    const TiffReadOptions& options, bool* inks) {
  const auto width = static_cast<int32_t>(layout.width);
  const auto height = static_cast<int32_t>(layout.height);
  const bool gray = layout.colourChannels == 1;
  const bool cmyk = layout.kind == TiffKind::kCmyk;
  *inks = cmyk && options.keepCmyk;
  Bitmap bitmap = createBitmap(width, height, gray ? 8 : cmyk ? 32 : 24, path);

  RowStore store(layout, *inks, options.rgbSettings.get());
  BandReader reader(tiff, layout, path, messages);
  reader.readAll(
      [&](uint32_t row, const uint8_t* samples) {
        store(samples, imageRow(*bitmap, static_cast<int32_t>(row)));
      },
      options.progress);
  return bitmap;
}

// What the bitmap's palette holds for a TIFF colour map of 16-bit entries,
// or of 8-bit ones as some old writers made them (no entry above 255).
void setPalette(FltBitmap* bitmap, const uint16_t* red, const uint16_t* green,
                const uint16_t* blue, uint32_t entries) {
  bool eightBitEntries = true;
  for (uint32_t index = 0; index < entries; ++index) {
    if (red[index] > 255 || green[index] > 255 || blue[index] > 255) {
      eightBitEntries = false;
    }
  }
  const auto level = [eightBitEntries](uint16_t entry) {
    return eightBitEntries ? uint32_t{entry} : uint32_t{eightBits(entry)};
  };
  for (uint32_t index = 0; index < entries; ++index) {
    bitmap->palette[index] = level(red[index]) << 16 |
                             level(green[index]) << 8 | level(blue[index]);
  }
  bitmap->paletteSize = entries;
}

// Gray of 1, 2 or 4 bits, or palette indices of up to 8, unpacked row by
// row into an 8-bit bitmap: libtiff decodes a strip a row at a time, so
// that one strip of a whole fax page costs one row, not the page.
Bitmap readPacked(TIFF* tiff, const TiffLayout& layout, const std::string& path,
                  const TiffMessages& messages, const RowProgress& progress) {
  const auto width = static_cast<int32_t>(layout.width);
  const auto height = static_cast<int32_t>(layout.height);
  const int bits = layout.bitsPerSample;
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  uint16_t* red = nullptr;
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;
  if (palette &&
      TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
    throw FileError(path, "corrupt TIFF: a palette image without a colour map");
  }
  Bitmap bitmap = createBitmap(width, height, 8, path);
  if (palette) setPalette(bitmap.get(), red, green, blue, 1u << bits);

  // libtiff's own buffers for the path: the largest stored strip, the
  // codec's state (the fax codes keep two rows of runs, 8 bytes a pixel),
  // and the row decoded.
  const uint64_t scanlineBytes = static_cast<uint64_t>(TIFFScanlineSize64(tiff));
  uint64_t largestStrip = 0;
  for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
    largestStrip = std::max(largestStrip, TIFFGetStrileByteCount(tiff, strip));
  }
  if (const std::optional<uint64_t> fileBytes = fileBytesOf(tiff)) {
    largestStrip = std::min(largestStrip, *fileBytes);
  }
  std::string refusal;
  if (!reservePixelMemory(
          largestStrip + 8 * uint64_t{layout.width} + scanlineBytes,
          &refusal)) {
    throw FileError(path, "image too large for memory: the TIFF decoder " +
                              refusal);
  }
  Buffer<uint8_t> line(static_cast<size_t>(scanlineBytes));

  // The levels a sample of `bits` stands for, spread over 0 to 255 (or
  // the palette indices themselves), min-is-white turned round.
  const int levels = 1 << bits;
  uint8_t value[256];
  for (int sample = 0; sample < levels; ++sample) {
    int level = palette ? sample : sample * 255 / (levels - 1);
    if (layout.photometric == PHOTOMETRIC_MINISWHITE) level = 255 - level;
    value[sample] = static_cast<uint8_t>(level);
  }
  const int perByte = 8 / bits;
  const int mask = levels - 1;
  for (uint32_t row = 0; row < layout.height; ++row) {
    if (TIFFReadScanline(tiff, line.data(), row, 0) < 0) {
      const uint32_t strip = TIFFComputeStrip(tiff, row, 0);
      if (std::optional<std::string> truncated = truncatedChunk(tiff, strip)) {
        throw FileError(path, *truncated);
      }
      throw FileError(path, "corrupt TIFF: cannot decode strip " +
                                std::to_string(strip) + ": " +
                                messages.reason());
    }
    uint8_t* out = imageRow(*bitmap, static_cast<int32_t>(row));
    const uint8_t* packed = line.data();
    for (uint32_t x = 0; x < layout.width; ++x) {
      const int shift = 8 - bits * (1 + static_cast<int>(x % perByte));
      out[x] = value[(packed[x / perByte] >> shift) & mask];
    }
    if (progress && (row % 64 == 63 || row + 1 == layout.height)) {
      progress(row + 1, layout.height);
    }
  }
  return bitmap;
}

struct RgbaImage {
  TIFFRGBAImage image = {};
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};

// Everything the direct reader does not take, through libtiff's own
// renderer. Gray kinds (1, 2 or 4 bits, or gray deeper than 16) stay gray.
Bitmap readRendered(TIFF* tiff, const TiffLayout& layout,
                    const std::string& path, const TiffMessages& messages,
                    bool* alphaSeen) {
  RgbaImage rgba;
  char reason[1024] = {};
  if (TIFFRGBAImageOK(tiff, reason) == 0 ||
      TIFFRGBAImageBegin(&rgba.image, tiff, 1, reason) == 0) {
    throw FileError(path,
                    "unsupported TIFF: " + photometricName(layout.photometric) +
                        ", " + std::to_string(layout.bitsPerSample) +
                        " bits per sample (" + reason + ")");
  }
  rgba.begun = true;
  // Rows as stored; the orientation is applied afterwards like everywhere
  // else, which also covers the four that swap rows and columns.
  rgba.image.req_orientation = rgba.image.orientation;
  *alphaSeen = rgba.image.alpha != 0;
  const auto width = static_cast<int32_t>(layout.width);
  const auto height = static_cast<int32_t>(layout.height);
  const bool gray = (layout.photometric == PHOTOMETRIC_MINISBLACK ||
                     layout.photometric == PHOTOMETRIC_MINISWHITE) &&
                    layout.samplesPerPixel - layout.extraCount == 1;
  Bitmap bitmap = createBitmap(width, height, gray ? 8 : 24, path);
  // The renderer fills a band of whole strips or tiles at a time, about
  // 4 MiB of RGBA, so that its raster follows the rows decoded rather than
  // the rows the header claims.
  uint32_t chunkRows = layout.height;
  if (TIFFIsTiled(tiff) != 0) {
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &chunkRows);
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &chunkRows);
  }
  if (chunkRows == 0 || chunkRows > layout.height) chunkRows = layout.height;
  const uint64_t wantedRows =
      std::max<uint64_t>(1, (uint64_t{4} << 20) / (4 * uint64_t{layout.width}));
  const auto bandRows = static_cast<uint32_t>(std::min<uint64_t>(
      (wantedRows + chunkRows - 1) / chunkRows * chunkRows, layout.height));
  // The raster, and the decoded strip or tile libtiff's renderer reads
  // through.
  const uint64_t rasterBytes = uint64_t{4} * layout.width * bandRows;
  const uint64_t chunkBytes =
      static_cast<uint64_t>(TIFFIsTiled(tiff) != 0 ? TIFFTileSize64(tiff)
                                                    : TIFFStripSize64(tiff));
  std::string refusal;
  if (!reservePixelMemory(rasterBytes + chunkBytes, &refusal)) {
    throw FileError(path, "image too large for memory: the TIFF renderer " +
                              refusal);
  }
  Buffer<uint32_t> raster(static_cast<size_t>(layout.width) * bandRows);
  for (uint32_t first = 0; first < layout.height; first += bandRows) {
    const uint32_t rows = std::min(bandRows, layout.height - first);
    rgba.image.row_offset = static_cast<int>(first);
    rgba.image.col_offset = 0;
    if (TIFFRGBAImageGet(&rgba.image, raster.data(), layout.width, rows) == 0) {
      const std::optional<std::string> truncated = truncatedChunk(tiff);
      throw FileError(path,
                      truncated.value_or("corrupt TIFF: " + messages.reason()));
    }
    for (uint32_t row = 0; row < rows; ++row) {
      const uint32_t* source =
          raster.data() + static_cast<size_t>(row) * layout.width;
      uint8_t* out = imageRow(*bitmap, static_cast<int32_t>(first + row));
      for (size_t x = 0; x < layout.width; ++x) {
        const uint32_t pixel = source[x];
        if (gray) {
          out[x] = static_cast<uint8_t>(TIFFGetR(pixel));
        } else {
          out[3 * x] = static_cast<uint8_t>(TIFFGetB(pixel));
          out[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(pixel));
          out[3 * x + 2] = static_cast<uint8_t>(TIFFGetR(pixel));
        }
      }
    }
  }
  return bitmap;
}

// Pixels per inch from a resolution tag and its unit; 0 when unknown.
int32_t pixelsPerInch(TIFF* tiff, ttag_t tag) {
  float resolution = 0;
  if (TIFFGetField(tiff, tag, &resolution) != 1) return 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  double perInch = resolution;
  if (unit == RESUNIT_CENTIMETER) {
    perInch *= 2.54;
  } else if (unit != RESUNIT_INCH) {
    return 0;
  }
  perInch = std::round(perInch);
  if (!(perInch >= 1 && perInch <= INT32_MAX)) return 0;
  return static_cast<int32_t>(perInch);
}

// Why a file libtiff could not open holds no TIFF it can read, when that
// is its length: empty, or ending inside its header or before the end of
// its first image directory ("truncated: the file ends after 2,000 bytes,
// before its image directory at byte 3,900"). Nothing when the file holds
// both, and libtiff's own words say what is wrong.
std::optional<std::string> unopenedProblem(const std::string& path) {
  const InputStream file(fopen(path.c_str(), "rb"));
  struct stat status;
  if (!file || fstat(fileno(file.get()), &status) != 0) return std::nullopt;
  const auto fileBytes = static_cast<uint64_t>(status.st_size);
  if (fileBytes == 0) return std::string(kEmptyFile);
  const auto bytesAt = [&](uint64_t offset, size_t count, uint8_t* into) {
    return offset <= fileBytes && count <= fileBytes - offset &&
           fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
           fread(into, 1, count, file.get()) == count;
  };
  // Classic TIFF (42) and BigTIFF (43), in either byte order; a file of
  // fewer bytes than a signature must begin like one.
  uint8_t header[16] = {};
  const size_t start = static_cast<size_t>(std::min<uint64_t>(fileBytes, 4));
  if (!bytesAt(0, start, header)) return std::nullopt;
  const char* const signatures[] = {"II*\0", "MM\0*", "II+\0", "MM\0+"};
  const char* signature = nullptr;
  for (const char* candidate : signatures) {
    if (memcmp(header, candidate, start) == 0) signature = candidate;
  }
  if (signature == nullptr) return std::nullopt;
  const bool little = signature[0] == 'I';
  const bool big = signature[little ? 2 : 3] == '+';
  const size_t offsetBytes = big ? 8 : 4;
  const size_t headerBytes = big ? 16 : 8;
  if (!bytesAt(0, headerBytes, header)) {
    return endsAfterText(fileBytes) + ", inside its header";
  }
  // A number of `count` bytes in the file's byte order.
  const auto number = [&](const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t index = 0; index < count; ++index) {
      value = value << 8 | bytes[little ? count - 1 - index : index];
    }
    return value;
  };
  const uint64_t directory =
      number(header + headerBytes - offsetBytes, offsetBytes);
  if (directory >= fileBytes) {
    return endsAfterText(fileBytes) + ", before its image directory at byte " +
           groupedNumber(directory);
  }
  // A count, entries of 12 bytes (20 in BigTIFF), the next one's offset.
  const size_t countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  uint8_t count[8] = {};
  if (!bytesAt(directory, countBytes, count)) {
    return endsAfterText(fileBytes) + ", inside its image directory";
  }
  const uint64_t entries = number(count, countBytes);
  if (entries > fileBytes / entryBytes ||
      directory + countBytes + entries * entryBytes + offsetBytes > fileBytes) {
    return endsAfterText(fileBytes) + ", inside its image directory";
  }
  return std::nullopt;
}

Picture readTiffChecked(const std::string& path,
                        const TiffReadOptions& options) {
  TiffMessages messages;
  TiffHandle tiff;
  {
    auto open = openOptions(&messages);
    // "m": no memory mapping, so a file cut short while it is read gives an
    // error rather than a bus fault.
    tiff.reset(TIFFOpenExt(path.c_str(), "rm", open.get()));
  }
  if (!tiff) {
    const std::optional<std::string> problem = unopenedProblem(path);
    throw FileError(
        path, problem.value_or("not a readable TIFF: " + messages.reason()));
  }
  const TiffLayout layout = readLayout(tiff.get(), path);

  Picture picture;
  uint32_t profileBytes = 0;
  const uint8_t* profile = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profileBytes, &profile) ==
          1 &&
      profile != nullptr) {
    picture.profile.icc.assign(profile, profile + profileBytes);
  }
  // A CMYK image that becomes RGB may go through its own profile.
  TiffReadOptions chosen = options;
  if (layout.kind == TiffKind::kCmyk && !options.keepCmyk &&
      options.cmykEngine) {
    chosen.rgbSettings = options.cmykEngine(picture.profile.icc);
    picture.conversion = chosen.rgbSettings;
  }
  bool alphaDropped = false;
  if (layout.kind == TiffKind::kRendered) {
    picture.bitmap =
        readRendered(tiff.get(), layout, path, messages, &alphaDropped);
  } else if (layout.kind == TiffKind::kPacked) {
    picture.bitmap =
        readPacked(tiff.get(), layout, path, messages, options.progress);
  } else {
    picture.bitmap =
        readDirectly(tiff.get(), layout, path, messages, chosen, &picture.inks);
    alphaDropped = hasAlpha(layout);
  }
  picture.bitmap =
      applyOrientation(std::move(picture.bitmap), layout.orientation, path);
  picture.xResolution = pixelsPerInch(tiff.get(), TIFFTAG_XRESOLUTION);
  picture.yResolution = pixelsPerInch(tiff.get(), TIFFTAG_YRESOLUTION);
  if (layout.orientation >= ORIENTATION_LEFTTOP) {
    std::swap(picture.xResolution, picture.yResolution);
  }

  picture.fromCmyk = layout.kind == TiffKind::kCmyk && !picture.inks;
  if (options.notes) {
    if (layout.bitsPerSample > 8) options.notes(path, kSamplesReduced);
    if (alphaDropped) {
      options.notes(path, kAlphaDropped);
    } else if (layout.kind != TiffKind::kRendered &&
               layout.samplesPerPixel > layout.colourChannels) {
      options.notes(
          path, std::to_string(layout.samplesPerPixel - layout.colourChannels) +
                    " extra samples a pixel dropped");
    }
    if (TIFFLastDirectory(tiff.get()) == 0) {
      options.notes(path,
                    "holds more than one image; only the first is converted");
    }
  }
  return picture;
}

// A TIFF opened for its rows: a band at a time (a strip, or a row of
// tiles) is decoded as the rows are asked for. Only the kinds read directly
// and stored top row first are read so.
class TiffRows : public RowSource {
 public:
  TiffRows(const std::string& path, const TiffReadOptions& options)
      : path_(path) {
    {
      auto open = openOptions(&messages_);
      // "m": no memory mapping, so a file cut short while it is read gives
      // an error rather than a bus fault.
      tiff_.reset(TIFFOpenExt(path.c_str(), "rm", open.get()));
    }
    if (!tiff_) {
      const std::optional<std::string> problem = unopenedProblem(path);
      throw FileError(path, problem.value_or("not a readable TIFF: " +
                                             messages_.reason()));
    }
    layout_ = readLayout(tiff_.get(), path);
    if (layout_.kind == TiffKind::kRendered) {
      wholeBecause_ = "the TIFF is read through libtiff's RGBA reader";
    } else if (layout_.kind == TiffKind::kPacked) {
      wholeBecause_ = "the TIFF's samples are packed below 8 bits";
    } else if (layout_.orientation != ORIENTATION_TOPLEFT) {
      wholeBecause_ = "the TIFF's orientation is applied";
    }
    if (!wholeBecause_.empty()) return;

    uint32_t profileBytes = 0;
    const uint8_t* profile = nullptr;
    if (TIFFGetField(tiff_.get(), TIFFTAG_ICCPROFILE, &profileBytes,
                     &profile) == 1 &&
        profile != nullptr) {
      header_.profile.icc.assign(profile, profile + profileBytes);
    }
    const bool cmyk = layout_.kind == TiffKind::kCmyk;
    // A CMYK image that becomes RGB may go through its own profile.
    settings_ = options.rgbSettings;
    if (cmyk && !options.keepCmyk && options.cmykEngine) {
      settings_ = options.cmykEngine(header_.profile.icc);
      header_.conversion = settings_;
    }
    header_.inks = cmyk && options.keepCmyk;
    header_.fromCmyk = cmyk && !header_.inks;
    header_.bitmap =
        bitmapShape(static_cast<int32_t>(layout_.width),
                    static_cast<int32_t>(layout_.height),
                    layout_.colourChannels == 1 ? 8 : cmyk ? 32 : 24);
    header_.xResolution = pixelsPerInch(tiff_.get(), TIFFTAG_XRESOLUTION);
    header_.yResolution = pixelsPerInch(tiff_.get(), TIFFTAG_YRESOLUTION);
    reader_ = std::make_unique<BandReader>(tiff_.get(), layout_, path_,
                                           messages_);
    store_ = std::make_unique<RowStore>(layout_, header_.inks,
                                        settings_.get());
    if (options.notes) {
      if (layout_.bitsPerSample > 8) options.notes(path, kSamplesReduced);
      if (hasAlpha(layout_)) {
        options.notes(path, kAlphaDropped);
      } else if (layout_.samplesPerPixel > layout_.colourChannels) {
        options.notes(path, std::to_string(layout_.samplesPerPixel -
                                           layout_.colourChannels) +
                                " extra samples a pixel dropped");
      }
      if (TIFFLastDirectory(tiff_.get()) == 0) {
        options.notes(path,
                      "holds more than one image; only the first is "
                      "converted");
      }
    }
  }

  const std::string& wholeBecause() const { return wholeBecause_; }
  Picture takeHeader() { return std::move(header_); }

  void readRow(uint8_t* into) override { (*store_)(reader_->nextRow(), into); }
  void finish() override {}

 private:
  const std::string path_;
  TiffMessages messages_;
  TiffHandle tiff_;
  TiffLayout layout_;
  std::string wholeBecause_;
  Picture header_;
  std::shared_ptr<const clr::Settings> settings_;
  std::unique_ptr<BandReader> reader_;
  std::unique_ptr<RowStore> store_;
};

}  // namespace

OpenedPicture openTiffRows(const std::string& path,
                           const TiffReadOptions& options) {
  OpenedPicture opened;
  try {
    auto rows = std::make_unique<TiffRows>(path, options);
    if (!rows->wholeBecause().empty()) {
      opened.wholeBecause = rows->wholeBecause();
      return opened;
    }
    opened.header = rows->takeHeader();
    opened.rows = std::move(rows);
  } catch (const std::bad_alloc&) {
    throw FileError(path, "image too large for memory");
  }
  return opened;
}

namespace {

// ---------------------------------------------------------------------------
// Writing, through the output file's stream.

// The stream libtiff writes through, and the system's reason for the first
// write that failed (libtiff's own message gives only the place).
struct TiffStream {
  FILE* file;
  int error = 0;
};

FILE* streamOf(thandle_t handle) {
  return static_cast<TiffStream*>(handle)->file;
}

tmsize_t readStream(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(
      fread(buffer, 1, static_cast<size_t>(size), streamOf(handle)));
}

tmsize_t writeStream(thandle_t handle, void* buffer, tmsize_t size) {
  auto* stream = static_cast<TiffStream*>(handle);
  const size_t written =
      fwrite(buffer, 1, static_cast<size_t>(size), stream->file);
  if (written != static_cast<size_t>(size) && stream->error == 0) {
    stream->error = errno != 0 ? errno : EIO;
  }
  return static_cast<tmsize_t>(written);
}

toff_t seekStream(thandle_t handle, toff_t offset, int origin) {
  if (fseeko(streamOf(handle), static_cast<off_t>(offset), origin) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(streamOf(handle)));
}

// The OutputFile closes the stream itself.
int closeStream(thandle_t) { return 0; }

toff_t streamSize(thandle_t handle) {
  FILE* stream = streamOf(handle);
  const off_t position = ftello(stream);
  fseeko(stream, 0, SEEK_END);
  const off_t size = ftello(stream);
  fseeko(stream, position, SEEK_SET);
  return static_cast<toff_t>(size);
}

int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

uint16_t libtiffCompression(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::kNone:
      return COMPRESSION_NONE;
    case TiffCompression::kLzw:
      return COMPRESSION_LZW;
    case TiffCompression::kDeflate:
      break;
  }
  return COMPRESSION_ADOBE_DEFLATE;
}

// Deflate strips with the horizontal predictor, made on worker threads and
// handed to libtiff whole: each strip is its rows as the file holds them,
// every sample less the one a pixel before it, as one zlib stream.
void predictRow(const uint8_t* line, uint8_t* differences, size_t lineBytes,
                uint16_t channels) {
  memcpy(differences, line, std::min<size_t>(channels, lineBytes));
  for (size_t index = channels; index < lineBytes; ++index) {
    differences[index] =
        static_cast<uint8_t>(line[index] - line[index - channels]);
  }
}

// Rows go into libtiff as they come, or, for deflate, into a ring of a few
// strips' rows: each strip is compressed on a worker thread as soon as its
// rows are in, and the strips are written in order. A whole bitmap needs no
// ring: its strips are made from its own rows. The strips are the same
// whatever the thread count and where the rows come from, so the file is
// too.
class TiffWriter : public RowSink {
 public:
  TiffWriter(const Picture& picture, const std::string& path,
             TiffCompression compression, bool replace,
             const CompressionSettings& settings)
      : shape_(shapeOf(*picture.bitmap)),
        inks_(picture.inks),
        gray_(!picture.inks && isGrayBitmap(shape_)),
        channels_(picture.inks ? 4 : gray_ ? 1 : 3),
        width_(static_cast<uint32_t>(shape_.width)),
        height_(static_cast<uint32_t>(shape_.height)),
        lineBytes_(static_cast<size_t>(width_) * channels_),
        storedBytes_(static_cast<size_t>(width_) *
                     static_cast<size_t>(shape_.bitsPerPixel / 8)),
        path_(path),
        compression_(compression),
        replace_(replace),
        settings_(settings),
        output_(path),
        stream_{output_.stream()} {
    // Past 4 GiB the offsets of a classic TIFF overflow; a BigTIFF is read
    // by every current reader.
    const bool big =
        static_cast<uint64_t>(lineBytes_) * height_ > (uint64_t{3} << 30);
    {
      auto open = openOptions(&messages_);
      tiff_.reset(TIFFClientOpenExt(
          path.c_str(), big ? "w8" : "w", static_cast<thandle_t>(&stream_),
          readStream, writeStream, seekStream, closeStream, streamSize,
          mapNothing, unmapNothing, open.get()));
    }
    if (!tiff_) throw failure();
    TIFF* out = tiff_.get();
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width_);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height_);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, channels_);
    TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC,
                 inks_   ? PHOTOMETRIC_SEPARATED
                 : gray_ ? PHOTOMETRIC_MINISBLACK
                         : PHOTOMETRIC_RGB);
    if (inks_) TIFFSetField(out, TIFFTAG_INKSET, INKSET_CMYK);
    const std::vector<uint8_t>& profile = picture.profile.icc;
    if (!profile.empty()) {
      TIFFSetField(out, TIFFTAG_ICCPROFILE,
                   static_cast<uint32_t>(profile.size()), profile.data());
    }
    TIFFSetField(out, TIFFTAG_COMPRESSION, libtiffCompression(compression));
    // Neighbouring pixels of a scan differ little; their differences pack
    // far better than the samples.
    if (compression != TiffCompression::kNone) {
      TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // Strips of about 256 KiB: large enough to compress well, small enough
    // to read a part of the image.
    const uint32_t rowsPerStrip = static_cast<uint32_t>(std::max<size_t>(
        1, (size_t{256} << 10) / std::max<size_t>(1, lineBytes_)));
    rowsPerStrip_ = std::min(rowsPerStrip, height_);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip_);
    // The rationals hold a resolution as precisely as it is known, whole or
    // not.
    const double xResolution = picture.preciseXResolution > 0
                                   ? picture.preciseXResolution
                                   : picture.xResolution;
    const double yResolution = picture.preciseYResolution > 0
                                   ? picture.preciseYResolution
                                   : picture.yResolution;
    if (xResolution > 0 && yResolution > 0) {
      TIFFSetField(out, TIFFTAG_XRESOLUTION, xResolution);
      TIFFSetField(out, TIFFTAG_YRESOLUTION, yResolution);
      TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    TIFFSetField(out, TIFFTAG_SOFTWARE, "sct");
    strips_ = (height_ + rowsPerStrip_ - 1) / rowsPerStrip_;
    line_.resize(lineBytes_);
  }

  void writeBitmap(const FltBitmap& bitmap) override {
    if (compression_ != TiffCompression::kDeflate || nextRow_ != 0 ||
        bitmap.width != shape_.width ||
        static_cast<uint32_t>(bitmap.height) != height_) {
      RowSink::writeBitmap(bitmap);
      return;
    }
    nextRow_ = height_;
    const auto stored = [&bitmap](int32_t row) {
      return imageRow(bitmap, row);
    };
    makeInOrder(
        strips_, settings_.threads,
        [&](size_t strip, std::vector<uint8_t>& compressed) {
          makeStrip(strip, stored, compressed);
        },
        [&](size_t strip, std::vector<uint8_t>& compressed) {
          deliverStrip(strip, compressed);
        });
  }

  void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                 size_t stride) override {
    if (first < 0 || static_cast<uint32_t>(first) != nextRow_ || count < 0 ||
        static_cast<uint32_t>(count) > height_ - nextRow_) {
      throw FileError(path_, "rows out of order for the TIFF writer");
    }
    const bool deflate = compression_ == TiffCompression::kDeflate;
    if (deflate && !pieces_ && count > 0) startPieces();
    for (int32_t row = 0; row < count; ++row) {
      const uint8_t* from = pixels + static_cast<size_t>(row) * stride;
      if (deflate) {
        pieces_->push(from);
        ++nextRow_;
        continue;
      }
      fileRow(from, line_.data());
      if (TIFFWriteScanline(tiff_.get(), line_.data(), nextRow_, 0) < 0) {
        throw failure();
      }
      ++nextRow_;
    }
  }

  void finish() override {
    if (pieces_) pieces_->finish();
    if (nextRow_ != height_) {
      throw FileError(path_, "the TIFF writer lacks rows from " +
                                 std::to_string(nextRow_));
    }
    if (TIFFWriteDirectory(tiff_.get()) == 0) throw failure();
    tiff_.reset();
    output_.commit(replace_);
  }

  int32_t bandRows() const override {
    if (compression_ != TiffCompression::kDeflate) {
      return static_cast<int32_t>(rowsPerStrip_);
    }
    return static_cast<int32_t>(StreamedPieces::ringRows(
        static_cast<int32_t>(height_), static_cast<int32_t>(rowsPerStrip_), 0,
        settings_.threads));
  }

 private:
  FileError failure() const {
    std::string problem = "cannot write the TIFF: " + messages_.reason();
    if (stream_.error != 0) {
      problem += " (" + std::string(strerror(stream_.error)) + ")";
    }
    return FileError(path_, problem);
  }

  // A row as the file holds it.
  void fileRow(const uint8_t* pixels, uint8_t* line) const {
    if (inks_ || gray_) {
      memcpy(line, pixels, lineBytes_);
    } else {
      rowToRgb(shape_, pixels, line);
    }
  }

  // The ring of rows, counted by the conversion's memory budget, and its
  // threads.
  void startPieces() {
    const auto height = static_cast<int32_t>(height_);
    const auto stripRows = static_cast<int32_t>(rowsPerStrip_);
    const uint64_t bytes =
        uint64_t{StreamedPieces::ringRows(height, stripRows, 0,
                                          settings_.threads)} *
        storedBytes_;
    reserveRowMemory(bytes, width_, height_, path_);
    pieces_ = std::make_unique<StreamedPieces>(
        height, stripRows, 0, storedBytes_, settings_.threads,
        [this](size_t strip, const StreamedPieces::RowAt& stored,
               std::vector<uint8_t>& compressed) {
          makeStrip(strip, stored, compressed);
        },
        [this](size_t strip, std::vector<uint8_t>& compressed) {
          try {
            deliverStrip(strip, compressed);
          } catch (const FileError& error) {
            const int64_t first = static_cast<int64_t>(strip) * rowsPerStrip_;
            throw inRows(error, first,
                         std::min<int64_t>(first + rowsPerStrip_, height_),
                         height_);
          }
        });
  }

  // Strip `strip` with the predictor, compressed into `compressed`, its
  // stored rows given by `stored(row)`; on a worker thread.
  template <typename StoredRow>
  void makeStrip(size_t strip, const StoredRow& stored,
                 std::vector<uint8_t>& compressed) const {
    const auto first = static_cast<uint32_t>(strip * rowsPerStrip_);
    const uint32_t rows = std::min(rowsPerStrip_, height_ - first);
    std::vector<uint8_t> line(lineBytes_);
    std::vector<uint8_t> data(rows * lineBytes_);
    for (uint32_t row = 0; row < rows; ++row) {
      fileRow(stored(static_cast<int32_t>(first + row)), line.data());
      predictRow(line.data(), data.data() + row * lineBytes_, lineBytes_,
                 channels_);
    }
    zlibCompress(data.data(), data.size(), compressionLevel(settings_),
                 compressed);
  }

  // Strip `strip` into the file, in order; on the thread that delivers.
  void deliverStrip(size_t strip, std::vector<uint8_t>& compressed) {
    if (TIFFWriteRawStrip(tiff_.get(), static_cast<uint32_t>(strip),
                          compressed.data(),
                          static_cast<tmsize_t>(compressed.size())) < 0) {
      throw failure();
    }
  }

  const FltBitmap shape_;
  const bool inks_;
  const bool gray_;
  const uint16_t channels_;
  const uint32_t width_;
  const uint32_t height_;
  const size_t lineBytes_;    // a row as the file holds it
  const size_t storedBytes_;  // a row as it comes
  const std::string path_;
  const TiffCompression compression_;
  const bool replace_;
  const CompressionSettings settings_;
  OutputFile output_;
  TiffStream stream_;
  TiffMessages messages_;
  TiffHandle tiff_;
  uint32_t rowsPerStrip_ = 1;
  size_t strips_ = 0;
  std::vector<uint8_t> line_;
  uint32_t nextRow_ = 0;
  // Last, so that its threads end before anything they use goes.
  std::unique_ptr<StreamedPieces> pieces_;
};

}  // namespace

Picture readTiff(const std::string& path, const TiffReadOptions& options) {
  try {
    return readTiffChecked(path, options);
  } catch (const std::bad_alloc&) {
    throw FileError(path, "image too large for memory");
  }
}

std::unique_ptr<RowSink> openTiffWriter(const Picture& picture,
                                        const std::string& path,
                                        TiffCompression compression,
                                        bool replace,
                                        const CompressionSettings& settings) {
  const FltBitmap& shape = *picture.bitmap;
  if (!shapeIsUsable(shape)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  if (picture.inks && shape.bitsPerPixel != 32) {
    throw FileError(path, "CMYK ink amounts need 32 bits a pixel");
  }
  return std::make_unique<TiffWriter>(picture, path, compression, replace,
                                      settings);
}

void writeTiff(const Picture& picture, const std::string& path,
               TiffCompression compression, bool replace,
               const CompressionSettings& settings) {
  const FltBitmap& bitmap = *picture.bitmap;
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  writeBitmapRows(bitmap, *openTiffWriter(picture, path, compression, replace,
                                          settings));
}

}  // namespace sct
