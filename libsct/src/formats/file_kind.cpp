#include "file_kind.h"

#include <stdio.h>
#include <string.h>

#include "input_file.h"

namespace sct {

namespace {

bool startsWith(const unsigned char* bytes, size_t count, const char* prefix,
                size_t prefixLength) {
  return count >= prefixLength && memcmp(bytes, prefix, prefixLength) == 0;
}

bool netpbmSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f' || c == '#';
}

}  // namespace

std::optional<FileFormat> formatOfContent(const std::string& path) {
  // The conversion's own open of the input, where it has one.
  const InputStream file = tryOpenForReading(path);
  if (!file) return std::nullopt;
  unsigned char bytes[8] = {};
  const size_t count = fread(bytes, 1, sizeof bytes, file.get());
  if (startsWith(bytes, count, "\x89PNG\r\n\x1a\n", 8)) return FileFormat::kPng;
  // Classic TIFF (42) and BigTIFF (43), in either byte order.
  if (startsWith(bytes, count, "II*\0", 4) ||
      startsWith(bytes, count, "MM\0*", 4) ||
      startsWith(bytes, count, "II+\0", 4) ||
      startsWith(bytes, count, "MM\0+", 4)) {
    return FileFormat::kTiff;
  }
  if (startsWith(bytes, count, "\xff\xd8\xff", 3)) return FileFormat::kJpeg;
  // P1 to P7 followed by white space or a comment; the white space keeps
  // an SCT header whose name happens to begin "P6" from looking like one.
  if (count >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
      netpbmSpace(bytes[2])) {
    return FileFormat::kPnm;
  }
  return std::nullopt;
}

bool sameReader(FileFormat first, FileFormat second) {
  const auto netpbm = [](FileFormat format) {
    return format == FileFormat::kPpm || format == FileFormat::kPgm ||
           format == FileFormat::kPnm;
  };
  return first == second || (netpbm(first) && netpbm(second));
}

const char* formatName(FileFormat format) {
  switch (format) {
    case FileFormat::kSct:
      return "SCT";
    case FileFormat::kPng:
      return "PNG";
    case FileFormat::kJpeg:
      return "JPEG";
    case FileFormat::kTiff:
      return "TIFF";
    case FileFormat::kPpm:
    case FileFormat::kPgm:
    case FileFormat::kPnm:
      break;
  }
  return "Netpbm";
}

}  // namespace sct
