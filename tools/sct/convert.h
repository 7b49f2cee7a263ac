// Conversions between files, chosen by the files' extensions: SCT through
// the filter module, PNG, PPM, PGM, PNM and TIFF through the tool's own
// readers and writers.
#ifndef TOOLS_SCT_CONVERT_H
#define TOOLS_SCT_CONVERT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/color/color_settings.h"
#include "module.h"
#include "picture.h"
#include "tiff_file.h"

namespace sct {

enum class FileFormat { kSct, kPng, kPpm, kPgm, kPnm, kTiff };

// The format an extension names (".sct", ".png", ".ppm", ".pgm", ".pnm",
// ".tif", ".tiff", in any letter case), or nothing.
std::optional<FileFormat> formatOfPath(const std::string& path);

// The format of an output file; throws FileError naming the path for an
// unknown extension.
FileFormat requireOutputFormat(const std::string& path);

// ".sct, .png, .ppm, .pgm, .pnm, .tif, .tiff", for messages and help.
std::string knownExtensions();

// `path` with its extension (if any) replaced by `extension` (".tif").
std::string replaceExtension(const std::string& path,
                             const std::string& extension);

// Hands out the filter module, loading it on first use, so that
// conversions that do not touch SCT need no module. Must be safe to call
// from several threads at once.
using ModuleSource = std::function<const FilterModule&()>;

// What a conversion does beyond reading one file and writing another.
// Shared, unchanged, by conversions running at the same time.
struct ConversionOptions {
  // Installed on the converting thread around every SCT load: how the
  // colour library turns a CMYK file's inks into pixels (the formula, ICC
  // profiles, or the inks themselves for --keep-cmyk). Null: the formula.
  std::shared_ptr<const clr::Settings> loadSettings;
  // The engine for CMYK pixels that become RGB outside a load (a CMYK
  // TIFF): the same profiles as loadSettings, never the pass-through.
  std::shared_ptr<const clr::Settings> rgbSettings;
  // CMYK images stay CMYK: loadSettings pass the inks through, and CMYK
  // TIFF input is kept as read. Only a TIFF output can take them.
  bool keepCmyk = false;
  TiffCompression compression = TiffCompression::kDeflate;
  // When false an existing output is left alone and the conversion throws
  // OutputExistsError.
  bool replaceOutput = true;
  NoteSink notes;  // may be empty
};

// Reads `path` by its extension. SCT files go through fltInfo and fltLoad.
// `progress` (may be empty) hears how many rows are done.
Picture readPicture(const ModuleSource& module, const std::string& path,
                    const ConversionOptions& options,
                    const RowProgress& progress = {});

// Writes `picture` to `path` by its extension. SCT files go through fltSave;
// the others appear only once complete.
void writePicture(const ModuleSource& module, Picture& picture,
                  const std::string& path, const ConversionOptions& options);

// Reads `input` and writes it to `output`. The output's format is checked
// before the input is read, and the input is decoded completely before
// anything is written. Throws FileError naming the file at fault.
void convertFile(const ModuleSource& module, const std::string& input,
                 const std::string& output, const ConversionOptions& options,
                 const RowProgress& progress = {});

}  // namespace sct

#endif
