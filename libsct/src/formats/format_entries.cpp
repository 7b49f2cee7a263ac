// The entry table of lib/sctformats.so.
#include "format_library.h"

// Gives the tool one unmangled symbol to look up, through which it reaches the library's real
// readers, writers and row openers.
extern "C" const sct::FormatEntries* sctFormatEntries() {
  // Filled by position, so the order must follow FormatEntries' fields: two entries of the same
  // signature, if swapped, would still compile.
  static const sct::FormatEntries entries = {sizeof(sct::FormatEntries),
                                             sct::readPng,
                                             sct::writePng,
                                             sct::readTiff,
                                             sct::writeTiff,
                                             sct::readJpeg,
                                             sct::writeJpeg,
                                             sct::openPngWriter,
                                             sct::openTiffWriter,
                                             sct::openJpegWriter,
                                             sct::openPngRows,
                                             sct::openJpegRows,
                                             sct::openTiffRows};
  // Static storage: the pointer holds while the library stays loaded, and callers never free it.
  return &entries;
}
