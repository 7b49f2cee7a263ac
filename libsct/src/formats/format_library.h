// PNG, TIFF and JPEG live in a library of their own, lib/sctformats.so
// beside the filter module, which the tool loads the first time it reads
// or writes one of them. libtiff alone brings eight more libraries with
// it; loading them all at every start would cost a conversion between SCT
// and Netpbm, or a probe, more time than its work.
//
// sct_host defines readPng, writePng, readTiff, writeTiff, readJpeg,
// writeJpeg and the row writers' openers as calls through the table the library hands out; the library
// holds the real ones.
#ifndef LIBSCT_FORMAT_LIBRARY_H
#define LIBSCT_FORMAT_LIBRARY_H

#include <stdint.h>

#include <string>

#include "jpeg_file.h"
#include "png_file.h"
#include "tiff_file.h"

namespace sct {

struct FormatEntries {
  uint32_t size;  // sizeof(FormatEntries), checked by the tool
  decltype(&::sct::readPng) readPng;
  decltype(&::sct::writePng) writePng;
  decltype(&::sct::readTiff) readTiff;
  decltype(&::sct::writeTiff) writeTiff;
  decltype(&::sct::readJpeg) readJpeg;
  decltype(&::sct::writeJpeg) writeJpeg;
  decltype(&::sct::openPngWriter) openPngWriter;
  decltype(&::sct::openTiffWriter) openTiffWriter;
  decltype(&::sct::openJpegWriter) openJpegWriter;
  decltype(&::sct::openPngRows) openPngRows;
  decltype(&::sct::openJpegRows) openJpegRows;
  decltype(&::sct::openTiffRows) openTiffRows;
};

// The library's exports, looked up by these names: the entry table, and
// the versions of the libraries it runs on ("libpng 1.6.39, libtiff ...").
#define SCT_FORMAT_ENTRIES_EXPORT "sctFormatEntries"
extern "C" const FormatEntries* sctFormatEntries();
#define SCT_FORMAT_VERSIONS_EXPORT "sctFormatLibraryVersions"
extern "C" const char* sctFormatLibraryVersions();

// The versions through the library, loading it; the reason it cannot be
// loaded otherwise.
std::string formatLibraryVersions();

}  // namespace sct

#endif
