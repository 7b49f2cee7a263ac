// Conversions between files, chosen by the files' extensions: SCT through
// the filter module, PNG, PPM, PGM and PNM through the tool's own readers
// and writers.
#ifndef TOOLS_SCT_CONVERT_H
#define TOOLS_SCT_CONVERT_H

#include <functional>
#include <optional>
#include <string>

#include "module.h"
#include "picture.h"

namespace sct {

enum class FileFormat { kSct, kPng, kPpm, kPgm, kPnm };

// The format an extension names (".sct", ".png", ".ppm", ".pgm", ".pnm", in
// any letter case), or nothing.
std::optional<FileFormat> formatOfPath(const std::string& path);

// The format of an output file; throws FileError naming the path for an
// unknown extension.
FileFormat requireOutputFormat(const std::string& path);

// ".sct, .png, .ppm, .pgm, .pnm", for messages and help.
std::string knownExtensions();

// Hands out the filter module, loading it on first use, so that
// conversions that do not touch SCT need no module.
using ModuleSource = std::function<const FilterModule&()>;

// Reads `path` by its extension. SCT files go through fltInfo and fltLoad.
Picture readPicture(const ModuleSource& module, const std::string& path,
                    const NoteSink& notes);

// Writes `picture` to `path` by its extension. SCT files go through fltSave;
// the others appear only once complete.
void writePicture(const ModuleSource& module, Picture& picture,
                  const std::string& path);

// Reads `input` and writes it to `output`. The output's format is checked
// before the input is read, and the input is decoded completely before
// anything is written. Throws FileError naming the file at fault.
void convertFile(const ModuleSource& module, const std::string& input,
                 const std::string& output, const NoteSink& notes);

}  // namespace sct

#endif
