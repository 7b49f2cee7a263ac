// libFuzzer target for the tool's own readers: arbitrary bytes as a file,
// told apart by their signature as the tool does, and read by the PNG,
// TIFF, JPEG or Netpbm reader, in process. Each reader must either give a
// picture or throw its FileError; sanitizers catch bad memory use, and the
// run's memory limits (-malloc_limit_mb, -rss_limit_mb) catch a reader that
// allocates for a header's claim its file cannot hold.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>

#include "convert.h"
#include "errors.h"
#include "file_kind.h"
#include "jpeg_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "tiff_file.h"

namespace {

// The input as a file the readers can open by name: a memory file, reused
// for every input, under its /proc name.
const std::string& inputPath(const uint8_t* data, size_t size) {
  static const int descriptor = memfd_create("fuzz-input", MFD_CLOEXEC);
  static const std::string path =
      "/proc/self/fd/" + std::to_string(descriptor);
  if (ftruncate(descriptor, 0) != 0 ||
      pwrite(descriptor, data, size, 0) != static_cast<ssize_t>(size)) {
    abort();
  }
  return path;
}

// Codecs such as the fax codes encode a blank row in a bit whatever its
// width, so a small file may rightly decode to a vast image; that is no
// finding, and such images are left out. Everything whose expansion is
// bounded (no compression, PackBits, LZW, deflate) is read at any claim.
bool tiffIsAffordable(const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "rm");
  if (tiff == nullptr) return true;  // the reader says why
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFClose(tiff);
  const bool bounded =
      compression == COMPRESSION_NONE || compression == COMPRESSION_PACKBITS ||
      compression == COMPRESSION_LZW ||
      compression == COMPRESSION_ADOBE_DEFLATE ||
      compression == COMPRESSION_DEFLATE;
  return bounded || static_cast<uint64_t>(width) * height <= (1u << 22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = inputPath(data, size);
  const sct::NoteSink notes = [](const std::string&, const std::string&) {};
  try {
    const std::optional<sct::FileFormat> format = sct::formatOfContent(path);
    if (!format) return 0;  // SCT and unknown files: the module's fuzzer
    switch (*format) {
      case sct::FileFormat::kPng:
        sct::readPng(path, notes);
        break;
      case sct::FileFormat::kTiff: {
        if (!tiffIsAffordable(path)) return 0;
        sct::TiffReadOptions options;
        options.notes = notes;
        sct::readTiff(path, options);
        break;
      }
      case sct::FileFormat::kJpeg: {
        sct::JpegReadOptions options;
        options.notes = notes;
        sct::readJpeg(path, options);
        break;
      }
      case sct::FileFormat::kPpm:
      case sct::FileFormat::kPgm:
      case sct::FileFormat::kPnm:
        sct::readPnm(path, notes);
        break;
      default:
        break;
    }
  } catch (const sct::FileError&) {
    // A refusal with its message is the right answer to a bad file.
  }
  return 0;
}
