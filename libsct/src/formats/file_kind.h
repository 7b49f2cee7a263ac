// Which picture format a file holds, told by its first bytes: the
// signatures of PNG, TIFF, JPEG and the Netpbm family. SCT has no
// signature of its own (its header opens with free text); the filter
// module's probe decides for it.
#ifndef LIBSCT_FILE_KIND_H
#define LIBSCT_FILE_KIND_H

#include <optional>
#include <string>

#include "convert.h"

namespace sct {

// The format whose signature opens `path`, or nothing: no known signature,
// a file shorter than its signature, or a file that cannot be read (whose
// reader then says why). Netpbm files of every kind are kPnm.
std::optional<FileFormat> formatOfContent(const std::string& path);

// Whether two formats are read by the same reader (PPM, PGM and PNM).
bool sameReader(FileFormat first, FileFormat second);

// "PNG", "TIFF", ... for messages.
const char* formatName(FileFormat format);

}  // namespace sct

#endif
