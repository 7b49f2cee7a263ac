#include "convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "errors.h"
#include "input_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "sct_files.h"

namespace sct {

namespace {

struct FormatName {
  const char* extension;
  FileFormat format;
};

constexpr FormatName kFormats[] = {
    {".sct", FileFormat::kSct}, {".png", FileFormat::kPng},
    {".ppm", FileFormat::kPpm}, {".pgm", FileFormat::kPgm},
    {".pnm", FileFormat::kPnm},
};

std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

FileFormat requireFormat(const std::string& path, const char* role) {
  const std::optional<FileFormat> format = formatOfPath(path);
  if (!format) {
    const std::string extension = extensionOf(path);
    throw FileError(path, std::string("unknown ") + role + " format " +
                              (extension.empty() ? "(no extension)"
                                                 : "'" + extension + "'") +
                              "; known: " + knownExtensions());
  }
  return *format;
}

}  // namespace

std::optional<FileFormat> formatOfPath(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const FormatName& entry : kFormats) {
    if (extension == entry.extension) return entry.format;
  }
  return std::nullopt;
}

FileFormat requireOutputFormat(const std::string& path) {
  return requireFormat(path, "output");
}

std::string knownExtensions() {
  std::string list;
  for (const FormatName& entry : kFormats) {
    if (!list.empty()) list += ", ";
    list += entry.extension;
  }
  return list;
}

Picture readPicture(const ModuleSource& module, const std::string& path,
                    const NoteSink& notes) {
  const FileFormat format = requireFormat(path, "input");
  requireInputFile(path);
  switch (format) {
    case FileFormat::kSct: {
      LoadedSct loaded = loadSct(module(), path);
      Picture picture;
      picture.bitmap = std::move(loaded.bitmap);
      picture.xResolution = loaded.info.xResolution;
      picture.yResolution = loaded.info.yResolution;
      return picture;
    }
    case FileFormat::kPng:
      return readPng(path, notes);
    case FileFormat::kPpm:
    case FileFormat::kPgm:
    case FileFormat::kPnm:
      return readPnm(path);
  }
  throw FileError(path, "unknown input format");
}

void writePicture(const ModuleSource& module, Picture& picture,
                  const std::string& path) {
  switch (requireFormat(path, "output")) {
    case FileFormat::kSct:
      saveSct(module(), picture.bitmap.get(), path);
      return;
    case FileFormat::kPng:
      writePng(*picture.bitmap, picture.xResolution, picture.yResolution, path);
      return;
    case FileFormat::kPpm:
      writePnm(*picture.bitmap, path, PnmKind::kPixmap);
      return;
    case FileFormat::kPgm:
      writePnm(*picture.bitmap, path, PnmKind::kGraymap);
      return;
    case FileFormat::kPnm:
      writePnm(*picture.bitmap, path, PnmKind::kNatural);
      return;
  }
}

void convertFile(const ModuleSource& module, const std::string& input,
                 const std::string& output, const NoteSink& notes) {
  requireFormat(output, "output");
  struct stat status;
  if (stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw FileError(output, "is a directory");
  }
  Picture picture = readPicture(module, input, notes);
  writePicture(module, picture, output);
}

}  // namespace sct
