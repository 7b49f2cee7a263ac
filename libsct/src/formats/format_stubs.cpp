// The tool's side of lib/sctformats.so: the library is loaded on the first
// call and stays loaded; each call goes through its entry table.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "errors.h"
#include "format_library.h"
#include "module.h"

namespace sct {

namespace {

// The library's calls are bound on first use: it brings libtiff, libpng,
// libjpeg and their own libraries, whose thousands of calls a conversion
// uses a few of, and binding them all at load took longer than a small
// file's whole conversion. The library is linked with no undefined symbol,
// and the versions it needs of each library are still checked as it loads.
constexpr int kFormatLibraryBinding = RTLD_LAZY | RTLD_LOCAL;

// The table, or null with the reason in `problem`.
const FormatEntries* loadEntries(std::string* problem) {
  const std::string path = libraryFolder() + "/sctformats.so";
  void* library = dlopen(path.c_str(), kFormatLibraryBinding);
  if (library == nullptr) {
    const char* reason = dlerror();
    *problem = reason != nullptr ? reason : path + ": cannot be loaded";
    return nullptr;
  }
  const auto lookUp = reinterpret_cast<const FormatEntries* (*)()>(
      dlsym(library, SCT_FORMAT_ENTRIES_EXPORT));
  const FormatEntries* entries = lookUp != nullptr ? lookUp() : nullptr;
  if (entries == nullptr || entries->size != sizeof(FormatEntries)) {
    *problem = path + ": not the tool's format library";
    dlclose(library);
    return nullptr;
  }
  return entries;
}

const FormatEntries& entries(const std::string& path) {
  static std::once_flag once;
  static const FormatEntries* table = nullptr;
  static std::string problem;
  std::call_once(once, [] { table = loadEntries(&problem); });
  if (table == nullptr) {
    throw FileError(
        path, "the PNG, TIFF and JPEG support is missing (" + problem + ")");
  }
  return *table;
}

}  // namespace

std::string formatLibraryVersions() {
  const std::string path = libraryFolder() + "/sctformats.so";
  void* library = dlopen(path.c_str(), kFormatLibraryBinding);
  if (library == nullptr) {
    const char* reason = dlerror();
    return "PNG, TIFF and JPEG support missing (" +
           std::string(reason != nullptr ? reason : path) + ")";
  }
  const auto versions = reinterpret_cast<const char* (*)()>(
      dlsym(library, SCT_FORMAT_VERSIONS_EXPORT));
  // The library stays loaded, as it does for a conversion.
  return versions != nullptr ? versions() : path + ": no versions";
}

Picture readPng(const std::string& path, const NoteSink& notes,
                const Background* background) {
  return entries(path).readPng(path, notes, background);
}

void writePng(const FltBitmap& bitmap, double xResolution, double yResolution,
              const std::string& path, bool replace,
              const CompressionSettings& settings,
              const ColourProfile& profile) {
  entries(path).writePng(bitmap, xResolution, yResolution, path, replace,
                         settings, profile);
}

Picture readTiff(const std::string& path, const TiffReadOptions& options) {
  return entries(path).readTiff(path, options);
}

void writeTiff(const Picture& picture, const std::string& path,
               TiffCompression compression, bool replace,
               const CompressionSettings& settings) {
  entries(path).writeTiff(picture, path, compression, replace, settings);
}

Picture readJpeg(const std::string& path, const JpegReadOptions& options) {
  return entries(path).readJpeg(path, options);
}

void writeJpeg(const Picture& picture, const std::string& path, int quality,
               bool replace, JpegSampling sampling, unsigned threads) {
  entries(path).writeJpeg(picture, path, quality, replace, sampling, threads);
}

std::unique_ptr<RowSink> openPngWriter(const FltBitmap& shape,
                                       double xResolution, double yResolution,
                                       const std::string& path, bool replace,
                                       const CompressionSettings& settings,
                                       const ColourProfile& profile) {
  return entries(path).openPngWriter(shape, xResolution, yResolution, path,
                                     replace, settings, profile);
}

std::unique_ptr<RowSink> openTiffWriter(const Picture& picture,
                                        const std::string& path,
                                        TiffCompression compression,
                                        bool replace,
                                        const CompressionSettings& settings) {
  return entries(path).openTiffWriter(picture, path, compression, replace,
                                      settings);
}

std::unique_ptr<RowSink> openJpegWriter(const Picture& picture,
                                        const std::string& path, int quality,
                                        bool replace, JpegSampling sampling,
                                        unsigned threads) {
  return entries(path).openJpegWriter(picture, path, quality, replace,
                                      sampling, threads);
}

OpenedPicture openPngRows(const std::string& path, const NoteSink& notes,
                          const Background* background) {
  return entries(path).openPngRows(path, notes, background);
}

OpenedPicture openJpegRows(const std::string& path,
                           const JpegReadOptions& options) {
  return entries(path).openJpegRows(path, options);
}

OpenedPicture openTiffRows(const std::string& path,
                           const TiffReadOptions& options) {
  return entries(path).openTiffRows(path, options);
}

}  // namespace sct
